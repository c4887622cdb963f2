// The command's help text, and the lists of formats its messages spell.
#ifndef VORLIX_TOOLS_HELP_H
#define VORLIX_TOOLS_HELP_H

#include <string>

namespace vorlix_cli {

extern const char kUsageLine[];

// The formats --format takes ("png, jpg, bmp or tga") and the extensions
// an output name may end in (".png, .jpg, .jpeg, .bmp or .tga"), made as
// they are used: nothing is allocated before main sets its terminate
// handler.
std::string format_names();
std::string extension_names();

// Standard output with each format: "png:- (jpg:-, bmp:-, tga:-)".
std::string stream_names();

// The whole help, from the usage line to the exit status.
std::string help_text();

}  // namespace vorlix_cli

#endif
