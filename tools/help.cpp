// The command's help text.
#include "help.h"

#include "budget.h"
#include "jobs.h"
#include "outputs.h"

namespace vorlix_cli {

// Builds the command's help as plain strings, returned to the caller rather than printed.
// help_text lays down the usage line and the command list, then appends options_help and
// help_notes. Each piece breaks its literal wherever a value must be computed: format lists, the
// CPU count, a memory estimate. Those values follow the tables and functions they come from, while
// the defaults and limits written inside the literals are fixed text and have to be changed by
// hand. Nothing is cached, so each call works the values out again.
const char kUsageLine[] = "usage: vorlix [OPTIONS] COMMAND ARGS...\n";

// The two lists differ in the last two arguments only: false and nullptr give bare names, while
// true and ", " give dotted extensions, with .jpeg listed beside .jpg.
std::string format_names() { return spelled(", ", " or ", false, nullptr); }
std::string extension_names() { return spelled(", ", " or ", true, ", "); }

std::string stream_names() {
  // The table's first entry stands outside the brackets as the main example, so reordering
  // kWritableFormats changes this text.
  std::string text = std::string(kWritableFormats[0].name) + ":- (";
  // Dividing the sizes counts the entries, which works only while kWritableFormats is visible as
  // an array and not a pointer. Starting at 1 skips the entry already written, and the comma goes
  // in from the second bracketed entry on.
  for (std::size_t i = 1; i < sizeof kWritableFormats / sizeof kWritableFormats[0]; ++i)
    text += std::string(i > 1 ? ", " : "") + kWritableFormats[i].name + ":-";
  return text + ")";
}

namespace {

// The options' part of the help.
std::string options_help() {
  // Descriptions start at column 24, and continuation lines are padded with as many spaces.
  std::string t =
      "Options (before or after the arguments; -- ends them):\n"
      "  -q, --quality N       JPEG quality, 1 to 100 (default 85)\n"
      "  -f, --filter NAME     point, triangle, catmullrom (default) or lanczos3, any case\n"
      "  -j, --jobs N          worker processes for batch and -o (default: the CPUs this\n"
      "                        process may run on, now ";
  // Asked for on each call, so the number shown is the one for the process printing the help.
  t += std::to_string(online_cpus());
  t += ")\n"
       "      --shrink-only     fit, thumbnail, batch: never enlarge; an image already\n"
       "                        inside the box is re-encoded at its own size\n"
       "      --format FORMAT   ";
  t += format_names();
  // The --name lines hold a literal %s and %d, so the finished text must be printed as data, never
  // passed as a printf format.
  t += ": the format of OUT -; a named OUT must\n"
       "                        end in it; batch and -o replace each name's extension\n"
       "  -o, --output-dir DIR  fit, percent, thumbnail: write DIR/NAME for each IN\n"
       "  -r, --recursive       batch: the subfolders too, each output in the same folder\n"
       "                        under OUT_DIR (hidden folders and links to folders left out)\n"
       "      --follow-links    with -r: enter symbolic links to folders\n"
       "      --update          batch and -o: skip an input whose output is newer than it\n"
       "      --name TEMPLATE   batch and -o: each output's name: %s the input's name\n"
       "                        without extension, %d its folder, ending in the format's\n"
       "                        extension (--name '%s_thumb.jpg')\n"
       "      --quiet           no progress display and no summary line\n"
       "      --memory SIZE     batch and -o: what the workers may use together (4G,\n"
       "                        512M; default: the room the cgroup or the system leaves,\n"
       "                        less an eighth)\n"
       "      --no-auto-orient  keep a JPEG's stored orientation; by default its EXIF\n"
       "                        orientation is applied and sizes are the upright picture's\n"
       "      --library-decode  the library decodes every file whole; by default JPEGs\n"
       "                        are decoded by libjpeg-turbo at the scale the target needs\n"
       "      --no-colour-convert\n"
       "                        keep the numbers as stored; by default a JPEG's or PNG's\n"
       "                        colour profile (Display P3, Adobe RGB, CMYK) is converted\n"
       "                        to sRGB\n"
       "      --crop centre|attention\n"
       "                        exact, thumbnail: scale to cover the size and cut to it,\n"
       "                        keeping the middle or what draws the eye\n"
       "      --keep-metadata   JPEG outputs of JPEG inputs keep the EXIF data, less its\n"
       "                        thumbnail and GPS position, orientation set to 1\n"
       "      --keep-gps        with --keep-metadata: keep the GPS position too\n"
       "  -h, --help, help [COMMAND]\n"
       "                        show this help\n"
       "  -V, --version         show the version\n";
  return t;
}

// The help's closing notes: formats, sizes, memory and the exit status.
std::string help_notes() {
  std::string t =
      "\n"
      "The output format follows OUT's extension: ";
  t += spelled(", ", " or ", true, "/");
  t += ".\n"
       "Sides and bounds are whole numbers from 1 to 65535; P from 1 to 2147483647.\n"
       "Memory: each worker holds one file at a time, and a file starts only while the\n"
       "estimated peaks (from each file's header) of those running fit in --memory; one\n"
       "larger runs alone. A 24-megapixel JPEG fitted into 800x600 is estimated at ";
  // The empty path is enough because estimate opens the file only for "png". With the default
  // command host: 24,000,000 pixels x 8 + 480,000 x 8 + 16,777,216 = 212,617,216 bytes, which the
  // integer division cuts to 212. The sizes here must match the 24-megapixel and 800x600 wording
  // around them.
  t += std::to_string(budget::estimate("", 6000, 4000, "jpeg", 800 * 600) / 1000000);
  t += " MB\nper worker (measured by bench/memory.py) by its size alone; the photo intake\n"
       "estimates a JPEG by what the path it takes holds, from its own header read.\n"
       "Exit status: 0 everything written, 1 any file failed or the job could not\n"
       "start, 2 usage error.\n";
  ;
  return t;
}

}  // namespace

std::string help_text() {
  std::string t = kUsageLine;
  t += "Resize image files with libvorlix.\n"
       "\n"
       "Commands:\n"
       "  exact IN OUT W H                  resize to exactly W x H pixels\n"
       "  fit IN OUT MAX_W MAX_H            largest size inside MAX_W x MAX_H, aspect kept\n"
       "  percent IN OUT P                  scale both sides by P percent\n"
       "  thumbnail IN OUT SIZE             fit inside a SIZE x SIZE square\n"
       "  batch IN_DIR OUT_DIR MAX_W MAX_H  fit every ";
  // Every separator is a space here, so the extensions run on without commas or "or".
  t += spelled(" ", " ", true, " ");
  t += " of IN_DIR\n"
       "  info FILE...                      one JSON line per file, \"path\" first\n"
       "  fit|percent|thumbnail -o DIR IN... SIZES\n"
       "                                    several inputs, each written as DIR/NAME\n"
       "\n"
       "Wherever a width and a height are taken, WxH may stand for the two (800x600).\n"
       "IN may be - for standard input; OUT may be - for standard output, with --format\n"
       "or written as ";
  t += stream_names();
  t += ".\n"
       "\n";
  t += options_help();
  // help_notes begins with its own newline, which makes the blank line after the options.
  t += help_notes();
  return t;
}

}  // namespace vorlix_cli
