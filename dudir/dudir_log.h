#pragma once
// DudirLog: the C-format logging function of the tuner's plain-function modules (audio hardware,
// ring, filter, pitch detector). Lines go to the process log.
#include <cstdarg>

void DudirLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DudirLogv(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The same at the log's debug level: facts for a developer that a user need not see on the terminal.
void DudirLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
