#pragma once

// How a prefix, its storage, its file and its streams are open: one
// enumeration for the memory spaces and the storage alike.
#include "core/memory/AccessOptions.hpp"
