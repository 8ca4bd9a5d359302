#pragma once

namespace kvl {

// How a prefix, its storage, its file and its streams are open.
enum class AccessType : unsigned int { READ_ONLY = 1, READ_WRITE = 2 };

}  // namespace kvl
