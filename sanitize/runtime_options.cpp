// Defaults that the sanitizer run times read at start-up, built into every
// process that hosts the plug-in, so that a run of a test or a fuzz target
// checks the same way from ctest, from ./tmd or by hand. Options given in
// ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS or TSAN_OPTIONS still override
// them.

#define TMD_SYMBOLIZER "external_symbolizer_path=" TMD_LLVM_SYMBOLIZER

extern "C" {

const char* __asan_default_options() {
  return TMD_SYMBOLIZER
      ":detect_leaks=1:halt_on_error=1:strict_string_checks=1"
      ":check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1";
}

const char* __lsan_default_options() { return "suppressions=" TMD_LSAN_SUPPRESSIONS; }

const char* __ubsan_default_options() {
  return TMD_SYMBOLIZER ":halt_on_error=1:print_stacktrace=1";
}

const char* __tsan_default_options() {
  return TMD_SYMBOLIZER
      ":halt_on_error=1:second_deadlock_stack=1:suppressions=" TMD_TSAN_SUPPRESSIONS;
}
}
