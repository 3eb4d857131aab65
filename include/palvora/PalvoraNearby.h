// The published name of the nearby-location marker field.
//
// Threads: an immutable constant, readable from any thread.
#pragma once

extern const char* const NEARBY;
