/*
 * Keeps the argv pointer without copying the strings, so argv must outlive each ArgText call and
 * returned view.
 */
#include "frame/args.h"

namespace frame {
namespace {

int g_argc = 0;
char** g_argv = nullptr;

}  // namespace

void BindArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

int ArgCount() { return g_argc > 0 ? g_argc - 1 : 0; }

std::string_view ArgText(int n) {
  if (n < 0 || n >= g_argc || g_argv[n] == nullptr) return {};
  return g_argv[n];
}

}  // namespace frame
