// vorlix: the command-line host of libvorlix. It uses nothing but the public
// header: every pixel it writes comes from the library's own calls, and what
// it adds (worker processes, standard input and output, names and progress)
// is the host's work around them.
//
// Exit status: 0 when everything asked for was written, 1 when the library
// reported a failure for any file or the job could not start, 2 on a usage
// error.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "budget.h"
#include "help.h"
#include "jobs.h"
#include "messages.h"
#include "names.h"
#include "outputs.h"
#include "streams.h"
#include "vorlix.h"
#include "work.h"
// Built in where libjpeg-turbo and libexif were found (tools/intake/).
#ifdef VORLIX_HAVE_INTAKE
#include "intake.h"
#endif

namespace {

using namespace vorlix_cli;

constexpr long kMaxSide = VORLIX_MAX_SIDE;
constexpr int kMaxJobs = 1024;

struct Command {
  const char* name;
  const char* synopsis;
  Op op;
};

const Command kCommands[] = {
    {"exact", "exact IN OUT WxH|W H", Op::Exact},
    {"fit", "fit IN OUT WxH|W H  or  fit -o DIR IN... WxH|W H", Op::Fit},
    {"percent", "percent IN OUT P  or  percent -o DIR IN... P", Op::Percent},
    {"thumbnail", "thumbnail IN OUT SIZE  or  thumbnail -o DIR IN... SIZE", Op::Thumbnail},
    {"batch", "batch IN_DIR OUT_DIR WxH|MAX_W MAX_H", Op::Batch},
    {"info", "info FILE...", Op::Info},
};

// Prints "vorlix: MESSAGE" and a one-line hint: the command's synopsis when
// the command is known, the general usage otherwise.
int usage_error(const Command* cmd, const std::string& message) {
  std::fprintf(stderr, "vorlix: %s\n", printable(message).c_str());
  if (cmd)
    std::fprintf(stderr, "usage: vorlix [OPTIONS] %s (see vorlix --help)\n", cmd->synopsis);
  else
    std::fprintf(stderr, "%.*s (see vorlix --help)\n",
                 static_cast<int>(std::strlen(kUsageLine)) - 1, kUsageLine);
  return kUsage;
}

// Digits only, no sign or spaces, within [low, high]; strtol alone would
// read "12abc" as 12 and "" as 0.
bool parse_whole(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int filter_code(const std::string& name) {
  const char* names[] = {"point", "triangle", "catmullrom", "lanczos3"};
  for (int i = 0; i < 4; ++i)
    if (iequals(name, names[i])) return i;
  return -1;
}

// WxH (or WXH) with both sides within [1, high].
bool parse_pair(const std::string& text, long high, long* w, long* h) {
  std::size_t x = text.find_first_of("xX");
  return x != std::string::npos && parse_whole(text.substr(0, x), 1, high, w) &&
         parse_whole(text.substr(x + 1), 1, high, h);
}

std::string sizes_from_end(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                           ResizeRequest* request);

// Takes the sizes from the end of `args`: one number, or a width and a height
// as two numbers or one WxH. Returns an error text, or "" with the numbers
// removed from `args`. When they cannot be read and one of the first
// `min_rest` arguments, where the paths go, reads as a size, that is said.
std::string take_sizes(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                       ResizeRequest* request) {
  std::string error = sizes_from_end(cmd, args, min_rest, request);
  if (error.empty()) return error;
  long w = 0, h = 0;
  for (std::size_t i = 0; i < min_rest && i + 1 < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (parse_pair(a, INT_MAX, &w, &h) || parse_whole(a, 1, INT_MAX, &w))
      return format("%s: '%.1000s' is a size where a path should be: the size comes last", cmd.name,
                    a.c_str());
  }
  return error;
}

std::string sizes_from_end(const Command& cmd, std::vector<std::string>* args, std::size_t min_rest,
                           ResizeRequest* request) {
  const char* what = cmd.op == Op::Percent ? "P" : cmd.op == Op::Thumbnail ? "SIZE" : nullptr;
  const bool pair = what == nullptr;
  const char* wname = cmd.op == Op::Exact ? "W" : "MAX_W";
  const char* hname = cmd.op == Op::Exact ? "H" : "MAX_H";
  const long high = cmd.op == Op::Percent ? INT_MAX : kMaxSide;
  auto bad = [&](const char* name, const std::string& text) {
    return format("%s: %s must be a whole number from 1 to %ld, not '%.1000s'", cmd.name, name,
                  high, text.c_str());
  };
  std::vector<std::string>& a = *args;
  if (!pair) {
    if (a.size() < min_rest + 1) return format("%s: wrong number of arguments", cmd.name);
    long n = 0;
    if (!parse_whole(a.back(), 1, high, &n)) return bad(what, a.back());
    if (cmd.op == Op::Percent)
      request->percent = n;
    else
      request->width = request->height = n;
    a.pop_back();
    return "";
  }
  if (a.size() >= min_rest + 1 && a.back().find_first_of("xX") != std::string::npos) {
    const std::string& text = a.back();
    if (!parse_pair(text, high, &request->width, &request->height))
      return format("%s: the size must be WxH with whole numbers from 1 to %ld, not '%.1000s'",
                    cmd.name, high, text.c_str());
    a.pop_back();
    return "";
  }
  if (a.size() < min_rest + 2) return format("%s: wrong number of arguments", cmd.name);
  if (!parse_whole(a[a.size() - 2], 1, high, &request->width)) return bad(wname, a[a.size() - 2]);
  if (!parse_whole(a.back(), 1, high, &request->height)) return bad(hname, a.back());
  a.resize(a.size() - 2);
  return "";
}

// --crop, --keep-metadata and --keep-gps: where they apply.
std::string photo_options_error(const Command& cmd, const Options& o) {
#ifndef VORLIX_HAVE_INTAKE
  if (o.crop || o.keep_metadata || o.keep_gps)
    return format("%s: --crop and --keep-metadata need the photo intake, which this build lacks",
                  cmd.name);
#endif
  if (o.crop && cmd.op != Op::Exact && cmd.op != Op::Thumbnail)
    return format("%s: --crop works with exact and thumbnail", cmd.name);
  if (o.keep_gps && !o.keep_metadata) return "--keep-gps works with --keep-metadata";
  if (o.keep_metadata && cmd.op == Op::Info) return "info: --keep-metadata does not apply to info";
  return "";
}

// The checks of the options against the command that need no argument;
// the usage error, or "".
std::string options_error(const Command& cmd, const Options& o) {
  if (std::string why = photo_options_error(cmd, o); !why.empty()) return why;
  bool boxed = cmd.op == Op::Fit || cmd.op == Op::Thumbnail || cmd.op == Op::Batch;
  if (o.shrink_only && !boxed)
    return format("%s: --shrink-only works with fit, thumbnail and batch", cmd.name);
  bool multi = o.have_output_dir;
  if (multi && cmd.op != Op::Fit && cmd.op != Op::Percent && cmd.op != Op::Thumbnail)
    return format("%s: --output-dir works with fit, percent and thumbnail", cmd.name);
  if (o.recursive && cmd.op != Op::Batch)
    return format("%s: --recursive works with batch", cmd.name);
  if (o.follow_links && !o.recursive)
    return format("%s: --follow-links works with batch -r", cmd.name);
  if ((o.update || !o.name_template.empty()) && cmd.op != Op::Batch && !multi)
    return format("%s: --%s works with batch and --output-dir", cmd.name,
                  o.update ? "update" : "name");
  if (!o.name_template.empty() && !o.format_ext.empty() &&
      !writes_format(o.name_template, o.format_ext))
    return format("%s: --format and --name name two formats", cmd.name);
  return "";
}

// The resize `cmd` and the options ask for, before its sizes are read.
ResizeRequest request_for(const Command& cmd, const Options& o) {
  ResizeRequest request;
  request.op = cmd.op;
  request.shrink_only = o.shrink_only;
  request.auto_orient = o.auto_orient;
  request.library_decode = o.library_decode;
  request.crop = o.crop;
  request.keep_metadata = o.keep_metadata;
  request.keep_gps = o.keep_gps;
  request.colour_convert = o.colour_convert;
  return request;
}

int info_command(const Command& cmd, const Options& o, const std::vector<std::string>& args) {
  if (!o.format_ext.empty()) return usage_error(&cmd, "info: --format does not apply to info");
  if (args.empty()) return usage_error(&cmd, "info: wrong number of arguments");
  HeldStream stdin_copy;
  return run_info(args, stdin_copy);
}

// The job of input `in` of -o DIR. A folder, or a name that gives no
// output name (a video, a format never written), is one failed file of
// many, as a glob brings them.
Job output_dir_job(const Options& o, const std::string& in) {
  std::string name = base_name(in);
  Job j;
  j.name = j.in = in;
  j.out = o.output_dir + "/" + (o.format_ext.empty() ? name : with_extension(name, o.format_ext));
  struct stat st;
  if (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    j.refused = named(in, "Skipped: it is a directory");
  else if (o.format_ext.empty() && o.name_template.empty() && !writable_extension(extension(name)))
    j.refused = named(in, format("Skipped: the name does not end in %s; give --format %s",
                                 extension_names().c_str(), format_names().c_str()));
  if (!o.name_template.empty()) {
    j.out = o.output_dir + "/" + output_name(o.name_template, o.format_ext, name, "");
    if (j.out.find('/', o.output_dir.size() + 1) != std::string::npos) j.root = o.output_dir;
  }
  return j;
}

// fit, percent and thumbnail with -o DIR: each input written as DIR/NAME.
int output_dir_command(const Command& cmd, const Options& o, const ResizeRequest& request,
                       const std::vector<std::string>& args) {
  std::vector<Job> jobs;
  for (const std::string& in : args) {
    if (in == "-")
      return usage_error(&cmd, format("%s: - cannot be read with --output-dir", cmd.name));
    jobs.push_back(output_dir_job(o, in));
  }
  std::string why;
  if (!make_output_dir(o.output_dir, &why)) return single_failure(why);
  return run_jobs(o, request, jobs, o.output_dir);
}

// The output of a single file: FORMAT:- names standard output and its
// format in one, as ImageMagick users write it (a file of that name is
// still ./png:-), and the format must be one the name can be written in.
// Sets `out` and `format_ext`; the usage error, or "".
std::string output_error(const Command& cmd, std::string* out, std::string* format_ext) {
  std::size_t colon = out->find(':');
  if (colon != std::string::npos && out->substr(colon) == ":-" &&
      !format_extension(out->substr(0, colon)).empty()) {
    std::string ext = format_extension(out->substr(0, colon));
    if (!format_ext->empty() && *format_ext != ext)
      return format("%s: --format and '%s' name two formats", cmd.name, out->c_str());
    *format_ext = ext;
    *out = "-";
  }
  if (*out == "-" && format_ext->empty())
    return format(
        "%s: standard output (-) has no name to take the format from: give --format "
        "%s, or write %s",
        cmd.name, format_names().c_str(), stream_names().c_str());
  if (format_ext->empty() && !out->empty() && !extension(*out).empty() &&
      !writable_extension(extension(*out)))
    return format(
        "%s: cannot write '%.1000s': the output name must end in %s, or be "
        "- for standard output with --format",
        cmd.name, out->c_str(), extension_names().c_str());
  // The library takes the format from the name: a name that says another
  // one would be written in that one, or moved into place without the
  // owner, mode and links the library keeps when it replaces a file.
  if (!format_ext->empty() && *out != "-" && !out->empty() && !writes_format(*out, *format_ext))
    return format("%s: --format %s does not match the output name '%.1000s': end it in %s",
                  cmd.name, format_ext->c_str() + 1, out->c_str(),
                  *format_ext == ".jpg" ? ".jpg or .jpeg" : format_ext->c_str());
  return "";
}

// exact, fit, percent and thumbnail of one input into one output.
int single_command(const Command& cmd, const Options& o, const ResizeRequest& request,
                   const std::vector<std::string>& args) {
  if (args.size() != 2) return usage_error(&cmd, format("%s: wrong number of arguments", cmd.name));
  std::string out = args[1], format_ext = o.format_ext;
  if (std::string why = output_error(cmd, &out, &format_ext); !why.empty())
    return usage_error(&cmd, why);
  if (o.keep_metadata && !(out == "-" ? format_ext == ".jpg" : writes_format(out, ".jpg")))
    return usage_error(
        &cmd, format("%s: --keep-metadata keeps EXIF data in JPEG outputs only", cmd.name));
  HeldStream stdin_copy;
  std::string in = args[0], why;
  if (in == "-" && (in = stdin_copy.hold(0, &why)).empty()) return single_failure(named("-", why));
  return run_single(request, format_ext, in, args[0], out);
}

int run_command(const Command& cmd, const Options& o, std::vector<std::string> args) {
  if (std::string why = options_error(cmd, o); !why.empty()) return usage_error(&cmd, why);
  if (cmd.op == Op::Info) return info_command(cmd, o, args);
  ResizeRequest request = request_for(cmd, o);
  std::string error = take_sizes(cmd, &args, o.have_output_dir ? 1 : 2, &request);
  if (!error.empty()) return usage_error(&cmd, error);
  if (cmd.op == Op::Batch) {
    if (args.size() != 2) return usage_error(&cmd, "batch: wrong number of arguments");
    return run_batch(o, request, args[0], args[1]);
  }
  if (o.have_output_dir) return output_dir_command(cmd, o, request, args);
  return single_command(cmd, o, request, args);
}

int flush_stdout(int status);

// `vorlix help [COMMAND]` and --help: the help, after the command's own
// synopsis when one is named.
int print_help(int argc, char** argv) {
  if (argc > 1) return usage_error(nullptr, "help: give at most one command");
  if (argc == 1) {
    const Command* cmd = find_command(argv[0]);
    if (!cmd) return usage_error(nullptr, format("help: unknown command '%.1000s'", argv[0]));
    std::printf("usage: vorlix [OPTIONS] %s\n\n", cmd->synopsis);
  }
  std::fputs(help_text().c_str(), stdout);
  return flush_stdout(kOk);
}

int flush_stdout(int status) {
  // A full disk or a closed pipe must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vorlix: could not write to standard output: %s\n", std::strerror(errno));
    return kFailed;
  }
  return status;
}

enum LongOnly {
  kShrinkOnly = 1000,
  kFormat,
  kQuiet,
  kNoAutoOrient,
  kLibraryDecode,
  kMemory,
  kUpdate,
  kName,
  kFollowLinks,
  kCrop,
  kKeepMetadata,
  kKeepGps,
  kNoColourConvert
};

const option kLongOptions[] = {
    {"quality", required_argument, nullptr, 'q'},
    {"filter", required_argument, nullptr, 'f'},
    {"jobs", required_argument, nullptr, 'j'},
    {"output-dir", required_argument, nullptr, 'o'},
    {"shrink-only", no_argument, nullptr, kShrinkOnly},
    {"format", required_argument, nullptr, kFormat},
    {"quiet", no_argument, nullptr, kQuiet},
    {"no-auto-orient", no_argument, nullptr, kNoAutoOrient},
    {"library-decode", no_argument, nullptr, kLibraryDecode},
    {"memory", required_argument, nullptr, kMemory},
    {"recursive", no_argument, nullptr, 'r'},
    {"update", no_argument, nullptr, kUpdate},
    {"name", required_argument, nullptr, kName},
    {"follow-links", no_argument, nullptr, kFollowLinks},
    {"crop", required_argument, nullptr, kCrop},
    {"keep-metadata", no_argument, nullptr, kKeepMetadata},
    {"keep-gps", no_argument, nullptr, kKeepGps},
    {"no-colour-convert", no_argument, nullptr, kNoColourConvert},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What the command line asked for besides its command.
struct Asked {
  Options options;
  bool help = false, version = false;
};

// Sets the option `c` that takes no value; false when `c` is none of them.
bool take_flag(int c, Asked* asked) {
  Options& o = asked->options;
  switch (c) {
    case kShrinkOnly:
      o.shrink_only = true;
      return true;
    case 'r':
      o.recursive = true;
      return true;
    case kUpdate:
      o.update = true;
      return true;
    case kFollowLinks:
      o.follow_links = true;
      return true;
    case kQuiet:
      o.quiet = true;
      return true;
    case kNoAutoOrient:
      o.auto_orient = false;
      return true;
    case kLibraryDecode:
      o.library_decode = true;
      return true;
    case kKeepMetadata:
      o.keep_metadata = true;
      return true;
    case kKeepGps:
      o.keep_gps = true;
      return true;
    case kNoColourConvert:
      o.colour_convert = false;
      return true;
    case 'h':
      asked->help = true;
      return true;
    case 'V':
      asked->version = true;
      return true;
    default:
      return false;
  }
}

// Takes `value` for the option `c` that takes a number; the usage error,
// or "".
std::string take_number(int c, const std::string& value, Options* o) {
  long n = 0;
  if (c == 'q') {
    if (!parse_whole(value, 1, 100, &n))
      return format("--quality must be a whole number from 1 to 100, not '%.1000s'", value.c_str());
    o->quality = static_cast<int>(n);
  } else if (c == 'j') {
    if (!parse_whole(value, 1, kMaxJobs, &n))
      return format("--jobs must be a whole number from 1 to %d, not '%.1000s'", kMaxJobs,
                    value.c_str());
    o->jobs = static_cast<int>(n);
  } else if (!budget::parse_size(value, &o->memory)) {
    return format("--memory must be a size such as 4G, 512M or 65536, not '%.1000s'",
                  value.c_str());
  }
  return "";
}

// Takes `value` for the option `c` that takes one; the usage error, or "".
std::string take_value(int c, const std::string& value, Options* o) {
  switch (c) {
    case 'q':
    case 'j':
    case kMemory:
      return take_number(c, value, o);
    case 'f':
      if ((o->filter = filter_code(value)) < 0)
        return format("--filter must be point, triangle, catmullrom or lanczos3, not '%.1000s'",
                      value.c_str());
      return "";
    case 'o':
      if (value.empty()) return "--output-dir must not be empty";
      o->output_dir = value;
      o->have_output_dir = true;
      return "";
    case kName:
      if (std::string bad = names::check(value, writable_extension); !bad.empty()) return bad;
      o->name_template = value;
      return "";
    case kCrop:
      if (value == "centre" || value == "center")
        o->crop = 1;
      else if (value == "attention")
        o->crop = 2;
      else
        return format("--crop must be centre or attention, not '%.1000s'", value.c_str());
      return "";
    default:  // kFormat
      if ((o->format_ext = format_extension(value)).empty())
        return format("--format must be %s, not '%.1000s'", format_names().c_str(), value.c_str());
      return "";
  }
}

// The options before, among and after the arguments; -1 when they were
// read, else the usage error's status.
int parse_options(int argc, char** argv, Asked* asked) {
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":q:f:j:o:rhV", kLongOptions, nullptr);
    if (c == -1) return -1;
    if (take_flag(c, asked)) continue;
    if (c == ':') {
      std::string opt = argv[optind - 1];
      return usage_error(nullptr, opt.substr(0, opt.find('=')) + " needs a value");
    }
    if (c == '?' || !optarg) {
      std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[optind - 1]);
      return usage_error(nullptr,
                         format("unknown option '%.1000s'", opt.substr(0, opt.find('=')).c_str()));
    }
    if (std::string bad = take_value(c, optarg, &asked->options); !bad.empty())
      return usage_error(nullptr, bad);
  }
}

int print_version() {
  std::printf("vorlix %s\n", VORLIX_VERSION_STRING);
#ifdef VORLIX_HAVE_INTAKE
  vorlix_intake_reads_heif();  // so that the version names libheif as it loads here
  std::printf("photo intake: %s\n", vorlix_intake_version());
#else
  std::printf("photo intake: not built (no libjpeg-turbo or libexif development files)\n");
#endif
  return flush_stdout(kOk);
}

int run(int argc, char** argv) {
  Asked asked;
  if (int status = parse_options(argc, argv, &asked); status >= 0) return status;
  if (asked.help) return print_help(0, nullptr);
  if (asked.version) return print_version();
  if (optind >= argc) return usage_error(nullptr, "no command given");
  if (std::strcmp(argv[optind], "help") == 0)
    return print_help(argc - optind - 1, argv + optind + 1);
  const Command* cmd = find_command(argv[optind]);
  if (!cmd) return usage_error(nullptr, format("unknown command '%.1000s'", argv[optind]));
  const Options& o = asked.options;
  if (o.quality >= 0) vorlix_set_quality(o.quality);
  if (o.filter >= 0) vorlix_set_filter(o.filter);
#ifdef VORLIX_HAVE_INTAKE
  // The pictures the intake resamples and encodes itself (.jpg, .webp) take the same.
  if (o.quality >= 0) vorlix_intake_set_quality(o.quality);
  if (o.filter >= 0) vorlix_intake_set_filter(o.filter);
#endif
  return flush_stdout(
      run_command(*cmd, o, std::vector<std::string>(argv + optind + 1, argv + argc)));
}

}  // namespace

// When memory is so short that libstdc++ cannot allocate even an exception
// object, it calls std::terminate instead of throwing, and the default
// handler aborts with no word about the cause. Say it, and fail as any
// other job that could not be done.
[[noreturn]] static void on_terminate() noexcept {
  static const char kNoMemory[] = "vorlix: out of memory\n";
  static const char kInternal[] = "vorlix: internal error\n";
  bool no_memory = true;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
    } catch (...) {
      no_memory = false;
    }
  }
  remove_staged();
  const char* line = no_memory ? kNoMemory : kInternal;
  ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
  (void)ignored;
  _exit(kFailed);
}

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  fill_standard_descriptors();
  catch_stop_signals();
  // Under a file-size limit a write must fail with the library's message
  // rather than end the process with no word.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlix: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vorlix: unexpected failure\n");
  }
  return kFailed;
}
