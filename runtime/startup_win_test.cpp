// The start-up order is observed from outside the library on Linux (startup_posix_test.cpp); the
// system calls the objects make here cannot be replaced by a test program.
