#pragma once
// The share image the social sheets attach, "ZAVIRovidu.jpg".
#include <string>

namespace documents {

// 1200 x 630 pixels: the picture size the social services show in full beside a post.
inline constexpr int kShareImageWidth = 1200;
inline constexpr int kShareImageHeight = 630;

// Draws the picture and writes it as a JPEG to `path`; false with `error` set on failure (nothing
// is left at `path` then).
bool writeShareImage(const std::string& path, std::string* error);

}  // namespace documents
