// The published name of the nearby-location marker field.
#pragma once

extern const char* const NEARBY;
