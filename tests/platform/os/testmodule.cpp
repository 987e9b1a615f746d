// An external module that the module-loading tests load, call and free.
extern "C" __attribute__((visibility("default"))) int TestModuleAnswer() {
  return 42;
}
