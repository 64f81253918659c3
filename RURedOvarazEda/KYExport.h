#pragma once
// KY_EXPORT marks what the shared library exports: the classes and functions of the installed headers.
// The library is compiled with everything else hidden, so its internals and the code it takes from asio,
// nlohmann's JSON, libyuv and speexdsp stay out of its symbol table and out of an app's way.

#define KY_EXPORT __attribute__((visibility("default")))
