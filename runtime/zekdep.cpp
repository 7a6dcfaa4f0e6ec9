// A library of the list that the runtime library relies on.
extern "C" __attribute__((visibility("default"))) const char* zekdep_name() { return "libzekdep"; }
