#pragma once
// The built-in default skin (src/personal/default_skin.png, compiled into the program): a
// 465-byte 64 × 64 RGBA PNG in the game's skin layout. It is written to skins/default.png and
// answered whenever no skin file can be read.
#include <cstddef>
#include <string_view>

extern "C" const unsigned char vk_default_skin_png[];
extern "C" const std::size_t vk_default_skin_png_size;

namespace vk {

// The picture's bytes. Read it from functions, not from other static initialisers.
inline const std::string_view DEFAULT_SKIN_PNG{reinterpret_cast<const char*>(vk_default_skin_png),
                                               vk_default_skin_png_size};

}  // namespace vk
