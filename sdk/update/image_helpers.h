#pragma once
// Picture helpers of the update screen: the application's icon among the bundle's files, pictures
// of the library's resource bundle (the "@2x" file on a double-resolution screen), aspect-fit
// scaling, rounded corners and an alpha channel. Plain functions on Cairo pictures; none keeps
// state. Missing files and undecodable pictures give nullptr / nothing; callers treat that as "no
// icon".
#include <cairo.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/value.h"
#include "platform/ui/geometry.h"
#include "platform/ui/image.h"

namespace sdk {

// The file name of the best icon: "CFBundleIconFiles", then "CFBundleIcons" (its
// "CFBundlePrimaryIcon.CFBundleIconFiles" when a dictionary), on a pad "CFBundleIcons~ipad", then
// "CFBundleIconFile", then "Icon.png". `info` gives the keys, `resources` the files.
std::optional<std::string> rvz_appIconFileName(const platform::Bundle& info,
                                               const platform::Bundle& resources);

// The pixel height the icon should have on the current device and system.
int rvz_wantedIconHeight();

// Among the names of `names` (an array of file names), the candidate (N, N@2x, stem, stem@2x)
// whose picture has exactly the wanted height, else the highest lower one; nothing when `names`
// is not an array or every picture is higher. A candidate without a file is judged by the
// bundle's "AppIconPlaceHolder.png".
std::optional<std::string> rvz_bestIconFileName(const platform::Bundle& resources,
                                                const platform::Value& names);

// `imageName` in the resource bundle `bundleName` inside the library's (the main) bundle.
std::shared_ptr<ui::Image> rvz_sdkBundleImage(const std::string& imageName, const std::string& bundleName);

// The picture at `path`, or its "<stem>@2x.<ext>" sibling on a screen of scale 2 when there is one.
std::shared_ptr<ui::Image> rvz_imageAtPath(const std::filesystem::path& path);

// `image` fitted into `target` keeping its aspect ratio (one side equals the target's, the other
// rounded half away from zero). With `useScale` the picture's own scale and the device's count
// (the result has the device's scale), otherwise scale 1. nullptr for no image or an empty size.
std::shared_ptr<ui::Image> rvz_scaledImage(const std::shared_ptr<ui::Image>& image, bool useScale,
                                           ui::Size target);

// `image` clipped to a rectangle inset by `inset` with corners of radius `radius` (points).
std::shared_ptr<ui::Image> rvz_roundedImage(const std::shared_ptr<ui::Image>& image, long radius, long inset);

// `image` with an alpha channel: as it is when it has one, else an ARGB32 (premultiplied) copy.
std::shared_ptr<ui::Image> rvz_imageWithAlpha(const std::shared_ptr<ui::Image>& image);

// Adds a closed rounded rectangle to the current path: corners of ovalWidth by ovalHeight; the
// plain rectangle when either is 0. Leaves the transformation as it was.
void rvz_addRoundedRectToPath(cairo_t* cr, ui::Rect rect, double ovalWidth, double ovalHeight);

}  // namespace sdk
