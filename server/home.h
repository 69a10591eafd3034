// The home page: the upload form that the page's script drives.
#pragma once

#include <string_view>

namespace dropquay {

extern const std::string_view homeHTML;

}  // namespace dropquay
