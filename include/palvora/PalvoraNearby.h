/// @file
/// The published name of the nearby-location marker field.
///
/// Threads: an immutable constant, readable from any thread.
#pragma once

/// The name of the nearby-location marker field.
extern const char* const NEARBY;
