// Status of the launcher's start-up code: 0 is success, negative is failure.
#pragma once

#include <cstdint>

using ResultCode = int32_t;

constexpr ResultCode RESULT_OK = 0;
constexpr ResultCode RESULT_FAILURE = ResultCode(0x80004005u);
constexpr ResultCode RESULT_OUT_OF_MEMORY = ResultCode(0x8007000Eu);
constexpr ResultCode RESULT_NOT_AVAILABLE = ResultCode(0x80040111u);
constexpr ResultCode RESULT_SYMBOL_MISSING = ResultCode(0x80460003u);
constexpr ResultCode RESULT_NOT_INITIALIZED = ResultCode(0xC1F30001u);

constexpr bool Failed(ResultCode rv) { return rv < 0; }

// Every fatal start-up problem ends the process with this status.
constexpr int kStartupFailureStatus = 255;

// The launcher's path buffers hold the system's longest path.
constexpr unsigned kPathBufferSize = 4096;
