// The ONNX Runtime environment is created once and never released (sessions
// may be in use until the process ends); its few bytes are not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
