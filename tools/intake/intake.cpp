// The photo intake (see intake.h): EXIF orientation, scaled JPEG decoding,
// its own resample and JPEG encoder, in front of libvorlix, which decodes
// everything else and encodes every other output.
#include "intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "colour.h"
#include "crop.h"
#include "decoder.h"
#include "encode.h"
#include "formats.h"
#include "handoff.h"
#include "input.h"
#include "intake_internal.h"
#include "jpeg.h"
#include "metadata.h"
#include "png.h"
#include "quality.h"
#include "readback.h"
#include "resample.h"
#include "small.h"
#include "turn.h"
#include "unique_fd.h"
#include "vorlix.h"

// For vorlix_intake_version().
#include <jpeglib.h>

namespace vorlix_intake {
namespace {

char g_error[1024];
char g_info[1536];    // a report, with a colour name of 128 characters escaped
char g_notice[1024];  // what a successful call could not apply, for the hosts to say

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(g_error, sizeof g_error, fmt, args);
  va_end(args);
}

// The notice of a call that succeeds all the same (a colour profile that
// could not be used), once.
void note(const std::string& notice) {
  if (!g_notice[0] && !notice.empty())
    std::snprintf(g_notice, sizeof g_notice, "%s", notice.c_str());
}

// A picture the library decoded, converted from the profile the intake
// read (nullptr or empty: none to apply).
void library_colour(const std::vector<unsigned char>* icc, unsigned char* pixels, long w, long h,
                    int channels) {
  if (!icc || icc->empty()) return;
  Decoded pic;
  pic.width = w;
  pic.height = h;
  pic.channels = channels;
  pic.pixels = pixels;
  pic.icc = *icc;
  std::string notice;
  if (!to_srgb(&pic, &notice)) note(notice);
}

// ---------------------------------------------------------------------------
// The library's calls.

// The input as the library is given it: the original path, or the name of
// a stream's copy, and the name the user knows it by.
struct LibraryInput {
  std::string path;
  const char* shown;
};

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const char* to) {
  if (from.empty() || from == to) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
    text.replace(at, from.size(), to);
  return text;
}

// The library's failure, naming the files the user gave: a picture or a
// stream handed over by the intake is named as its input.
int library_failed(const std::vector<std::string>& handed, const char* shown) {
  int error = errno;
  std::string message = vorlix_last_error();
  for (const std::string& name : handed) message = replaced(message, name, shown);
  set_error("%s", message.c_str());
  errno = error;
  return 0;
}

// A failure the intake found itself: the reason is in the message, and
// errno (which hosts read for the system's reason) says nothing more.
int own_failure(const char* in, const std::string& why) {
  set_error("Failed to load image '%s': %s", in, why.c_str());
  errno = 0;
  return 0;
}

// Width and height from the library's report of a file.
bool reported_size(const char* path, long* w, long* h) {
  return vorlix_rules::report_size(vorlix_info(path), w, h);
}

// The library's own call on `li`, as the hosts make it without the intake
// (rules.h), its message naming the input as the user gave it.
int library_call(const Request& r, const LibraryInput& li, int size[2]) {
  if (!vorlix_rules::library_resize(li.path.c_str(), r.out, rules_request(r), size))
    return library_failed({li.path}, li.shown);
  return 1;
}

// A stream's bytes handed to the library by name (the stream itself is
// gone); false with `why` set.
bool hand_stream(const Input& in, HandOff* copy, ScratchFolder* scratch, std::string* why) {
  const std::vector<unsigned char>& b = in.bytes();
  bool ok = copy->create(b.size(), scratch, 2, why, true);
  if (ok && !b.empty()) std::memcpy(copy->data(), b.data(), b.size());
  ok = ok && copy->finish(why);
  if (!ok) *why = replaced(*why, "the decoded picture", "the stream");
  return ok;
}

// The library decodes and resizes the original to the target as stored;
// those pixels are turned upright and then encoded by the library at their
// own size. Its picture comes back through a file without a name (a PNG:
// the library takes the format from the extension, and such a name has
// none), or, without /proc, a TGA in the scratch folder. A profile `icc`
// is applied to them on the way (an orientation of 1 then comes this way).
int library_turned(const Request& r, const LibraryInput& li, const Header& hd, int orientation,
                   ScratchFolder* scratch, int size[2], const std::vector<unsigned char>* icc) {
  const long uw = transposes(orientation) ? hd.height : hd.width;
  const long uh = transposes(orientation) ? hd.width : hd.height;
  int tw = 0, th = 0;
  if (!target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th, r.out))
    return library_call(r, li, size);
  std::string why;
  vorlix::UniqueFd decoded(anonymous_file());
  std::string decoded_path;
  if (decoded.get() >= 0) {
    decoded_path = fd_path(decoded.get());
  } else {
    if (!scratch->make(&why)) return own_failure(li.shown, why);
    decoded_path = ScratchFolder::file(0);
  }
  const bool swap = transposes(orientation);
  if (!vorlix_exact(li.path.c_str(), decoded_path.c_str(), swap ? th : tw, swap ? tw : th))
    return library_failed({li.path, decoded_path}, li.shown);
  Picture stored;
  {
    std::vector<unsigned char> file;
    if (!slurp(decoded.get(), decoded_path.c_str(), &file) ||
        !(decoded.get() >= 0 ? read_png(file, &stored) : read_tga(file, &stored)) ||
        (stored.channels != 1 && stored.channels != 3) || stored.w != (swap ? th : tw) ||
        stored.h != (swap ? tw : th))
      return own_failure(li.shown, "cannot read back the decoded picture");
  }
  const long w = stored.w, h = stored.h;
  const int ch = stored.channels;
  library_colour(icc, stored.pixels.data(), w, h, ch);
  if (decoded.get() >= 0) {
    close(decoded.release());
  } else {
    unlink(decoded_path.c_str());
  }
  HandOff pnm;
  const std::string header = pnm_header(tw, th, ch);
  if (!pnm.create(header.size() + static_cast<std::size_t>(tw) * th * ch, scratch, 1, &why))
    return own_failure(li.shown, why);
  std::memcpy(pnm.data(), header.data(), header.size());
  turn(stored.pixels.data(), w, h, ch, orientation, pnm.data() + header.size());
  std::vector<unsigned char>().swap(stored.pixels);
  if (!pnm.finish(&why)) return own_failure(li.shown, why);
  if (!vorlix_exact(pnm.path().c_str(), r.out, tw, th))
    return library_failed({li.path, pnm.path()}, li.shown);
  if (size) {
    size[0] = tw;
    size[1] = th;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Cover crops (crop.h): the window is cut out of the upright decoded picture
// and handed to vorlix_exact(), the one resample.

bool cropping(const Request& r) {
  return r.flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
}

// The size asked for; false when the library would refuse it (it then says
// why, through library_call). The limits of every output: a PNG's lower one
// is the library's to apply to the cut, which may be smaller than asked.
bool crop_target(const Request& r, int* tw, int* th) {
  *tw = r.a;
  *th = r.op == VORLIX_INTAKE_THUMBNAIL ? r.a : r.b;
  return *tw >= 1 && *th >= 1 && !beyond_limits(*tw, *th);
}

// The window of an upright w x h picture, handed over in a file of its own
// (never the kept memory file, which may hold the picture itself).
int cut_and_resize(const Request& r, const char* shown, const unsigned char* pixels, long w, long h,
                   int channels, ScratchFolder* scratch, int size[2]) {
  int tw = 0, th = 0;
  crop_target(r, &tw, &th);
  const CoverPlan p = cover_plan(w, h, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
  const CropMode mode =
      r.flags & VORLIX_INTAKE_CROP_ATTENTION ? CropMode::Attention : CropMode::Centre;
  const Window win = choose_window(pixels, w, h, channels, p.tw, p.th, mode);
  HandOff cut;
  std::string why;
  if (!cut.create(window_bytes(win, channels), scratch, 1, &why, true))
    return own_failure(shown, why);
  copy_window(pixels, w, channels, win, cut.data());
  if (!cut.finish(&why)) return own_failure(shown, why);
  if (!vorlix_exact(cut.path().c_str(), r.out, p.tw, p.th))
    return library_failed({cut.path()}, shown);
  if (size) {
    size[0] = p.tw;
    size[1] = p.th;
  }
  return 1;
}

// Any file the library reads: decoded by it at its own size into a TGA in
// the scratch folder, converted from `icc`, turned upright, cut and resized.
int library_cropped(const Request& r, const LibraryInput& li, int orientation,
                    ScratchFolder* scratch, int size[2], const std::vector<unsigned char>* icc) {
  int tw = 0, th = 0;
  long w = 0, h = 0;
  if (!crop_target(r, &tw, &th)) return library_call(r, li, size);
  if (!reported_size(li.path.c_str(), &w, &h)) {
    // A report without a usable size (a BMP of height 0) fails with no message.
    if (vorlix_last_error()[0] != '\0') return library_failed({li.path}, li.shown);
    return own_failure(li.shown, "the library reports no size for it");
  }
  std::string why;
  if (!scratch->make(&why)) return own_failure(li.shown, why);
  const char* decoded = ScratchFolder::file(0);
  if (!vorlix_exact(li.path.c_str(), decoded, static_cast<int>(w), static_cast<int>(h)))
    return library_failed({li.path, decoded}, li.shown);
  Picture pic;
  const bool read = read_staged_tga(decoded, &pic);
  unlink(decoded);
  if (!read) return own_failure(li.shown, "cannot read back the decoded picture");
  library_colour(icc, pic.pixels.data(), pic.w, pic.h, pic.channels);
  if (orientation > 1) {
    std::vector<unsigned char> upright(pic.pixels.size());
    turn(pic.pixels.data(), pic.w, pic.h, pic.channels, orientation, upright.data());
    pic.pixels.swap(upright);
    if (transposes(orientation)) std::swap(pic.w, pic.h);
  }
  return cut_and_resize(r, li.shown, pic.pixels.data(), pic.w, pic.h, pic.channels, scratch, size);
}

// A decoder's room: a binary PNM in a hand-off that the library opens by
// name (never the scratch folder: a refused room lets the library decode).
class PnmRoom final : public PixelRoom {
 public:
  explicit PnmRoom(HandOff* out) : out_(out) {}
  unsigned char* room(long width, long height, int channels, std::string* why) override {
    const std::string header = pnm_header(width, height, channels);
    const std::size_t bytes = static_cast<std::size_t>(width * height * channels);
    if (!out_->create(header.size() + bytes, nullptr, 0, why)) return nullptr;
    std::memcpy(out_->data(), header.data(), header.size());
    return out_->data() + header.size();
  }

 private:
  HandOff* out_;
};

// A JPEG's scaled decode (upright, w x h), as the decoder handed it over, cut.
int jpeg_cropped(const Request& r, const HandOff& pnm, long w, long h, int channels,
                 ScratchFolder* scratch, int size[2]) {
  const std::size_t header = pnm_header(w, h, channels).size();
  const unsigned char* bytes = pnm.kept_bytes();  // mapped already: not twice
  Mapped decoded;
  if (!bytes) {
    if (!decoded.open(pnm.path()) ||
        decoded.size() < header + static_cast<std::size_t>(w * h * channels))
      return own_failure(r.in, "cannot read back the decoded picture");
    bytes = decoded.data();
  }
  return cut_and_resize(r, r.in, bytes + header, w, h, channels, scratch, size);
}

// An output whose EXIF data is kept (resize_keeping): the intake's own JPEG
// encoder writes it at once with the segment; every other path writes the
// staged output in the scratch folder, made only then.
struct Keep {
  const std::vector<unsigned char>* payload;
  const char* out;  // the output as given
  // The request's output: a name with the staged output's extension until
  // the folder is made, then the staged output's path.
  char staged[PATH_MAX + 32] = "kept.jpg";
  bool made = false, written = false;
  bool stage(ScratchFolder* scratch, std::string* why) {
    if (made) return true;
    if (!scratch->make(why)) return false;
    std::snprintf(staged, sizeof staged, "%s", ScratchFolder::file(kStagedOutput));
    made = true;
    return true;
  }
};

// A .webp output: where it is, and whether a small picture was encoded
// into it already (else the staged TGA is).
struct WebpOut {
  const char* out;
  bool written = false;
};

// One call once its input is open, and what the library is given when the
// intake leaves the work to it: the original path, or for a stream (gone
// once read) a copy of its bytes.
struct Call {
  Call(const Request& request, int* written, ScratchFolder* folder)
      : r(request), size(written), scratch(folder), li{request.in, request.in} {}
  const Request& r;
  int* size;
  ScratchFolder* scratch;
  Input in;
  HandOff copy;
  LibraryInput li;
  std::string why;
  Keep* keep = nullptr;
  // A .webp output (resize_to_webp): r.out is then the staged TGA the
  // library writes, and a small picture is encoded into the output itself.
  WebpOut* webp = nullptr;
  // The profile to apply to the library's pixels (a JPEG's, read with its
  // header), or nullptr.
  const std::vector<unsigned char>* icc = nullptr;

  // The staged output's folder, where the output is staged for its EXIF data.
  bool staging() { return !keep || keep->stage(scratch, &why); }
  bool to_library() {
    if (!in.stream() || li.path != r.in) return true;
    if (!hand_stream(in, &copy, scratch, &why)) return false;
    li.path = copy.path();
    return true;
  }
  // The library decodes; the intake converts, turns (hd is needed for a
  // profile or an orientation other than 1) and cuts.
  int library_decode(const Header* hd, int orientation) {
    if (!to_library() || !staging()) return own_failure(r.in, why);
    if (cropping(r)) return library_cropped(r, li, orientation, scratch, size, icc);
    return orientation == 1 && !(icc && !icc->empty())
               ? library_call(r, li, size)
               : library_turned(r, li, *hd, orientation, scratch, size, icc);
  }
};

// The colour conversion to sRGB (colour.h) of a decoded picture, unless
// the request turns it off: one call, on the small picture.
void convert_colour(const Request& r, Decoded* pic) {
  if (r.flags & VORLIX_INTAKE_NO_COLOUR) return;
  std::string notice;
  if (!to_srgb(pic, &notice)) note(notice);
}

// The small picture of any decoder, upright at the target's tw x th and
// converted: encoded by the intake's own encoder (encode.h: JPEG, WebP)
// where it has one for the output, else handed to the library alone (a
// PNM, or with alpha a raw TGA) to encode at that same size, which changes
// none of its pixels. Where no hand-off can be named, `no_name` is the
// path taken instead (the library decodes), or with none the hand-off
// goes to the scratch folder.
template <typename NoName>
int write_small(Call& c, Picture& small, NoName no_name) {
  const Request& r = c.r;
  const int tw = static_cast<int>(small.w), th = static_cast<int>(small.h);
  const bool alpha = small.channels == 2 || small.channels == 4;
  if (c.keep && own_encoder(c.keep->out)) {
    // Written at once with its EXIF segment, in the words of a kept one's
    // failure.
    c.in.drop_bytes();
    std::vector<unsigned char> kept;
    if (!kept_exif(*c.keep->payload, r.flags & VORLIX_INTAKE_KEEP_GPS,
                   !(r.flags & VORLIX_INTAKE_KEEP_ORIENTATION), tw, th, &kept, &c.why))
      return own_failure(r.in, c.why);
    int error = 0;
    if (!encode_to(c.keep->out, small, quality(), &c.why, &error, &kept)) {
      set_error("Failed to write JPEG output: %s", c.keep->out);
      errno = error;
      return 0;
    }
    c.keep->written = true;
  } else if (!c.staging()) {
    return own_failure(r.in, c.why);
  } else if (const char* own = c.webp ? c.webp->out : r.out;
             own_encoder(own) && (!alpha || webp_output(own))) {
    // (A JPEG has no alpha: with it, the library's encoder drops it as ever.)
    c.in.drop_bytes();
    int error = 0;
    if (!encode_to(own, small, quality(), &c.why, &error)) {
      set_error("%s", c.why.c_str());
      errno = error;
      return 0;
    }
    if (c.webp) c.webp->written = true;
  } else {
    if (alpha && (tw > kMaxTgaSide || th > kMaxTgaSide))
      return own_failure(
          r.in, "picture with alpha larger than " + std::to_string(kMaxTgaSide) + " pixels a side");
    Window all;
    all.w = tw;
    all.h = th;
    HandOff handed;
    constexpr bool to_scratch = std::is_same<NoName, std::nullptr_t>::value;
    if (!handed.create(window_bytes(all, small.channels), to_scratch ? c.scratch : nullptr, 1,
                       &c.why, alpha)) {
      if constexpr (to_scratch) {
        return own_failure(r.in, c.why);
      } else {
        return no_name();
      }
    }
    c.in.drop_bytes();
    copy_window(small.pixels.data(), tw, small.channels, all, handed.data());
    std::vector<unsigned char>().swap(small.pixels);
    if (!handed.finish(&c.why)) return own_failure(r.in, c.why);
    if (!vorlix_exact(handed.path().c_str(), r.out, tw, th))
      return library_failed({handed.path()}, r.in);
  }
  if (c.size) {
    c.size[0] = tw;
    c.size[1] = th;
  }
  return 1;
}

// The small picture of a decoded one (small.h's shrink_decoded(), as a
// JPEG's), converted to sRGB. False with `why`
// set when the resampler could not allocate.
bool small_of(const Request& r, const Decoded& pic, int orientation, int tw, int th, Picture* out,
              std::string* why) {
  if (!shrink_decoded(pic, orientation, tw, th, out)) {
    *why = "out of memory resampling the decoded picture";
    return false;
  }
  Decoded colour;
  colour.width = tw;
  colour.height = th;
  colour.channels = out->channels;
  colour.pixels = out->pixels.data();
  colour.icc = pic.icc;
  colour.cicp_primaries = pic.cicp_primaries;
  colour.cicp_transfer = pic.cicp_transfer;
  convert_colour(r, &colour);
  return true;
}

// The small picture (small.h) of a JPEG, upright at the target's tw x th,
// written as every decoder's is (write_small).
int small_path(Call& c, const Header& hd, int orientation, int tw, int th) {
  const Request& r = c.r;
  const bool swap = transposes(orientation);
  const int m = choose_scale(hd.width, hd.height, swap ? th : tw, swap ? tw : th, true);
  Picture small;
  bool staged = true;
  std::string notice;
  Decoded colour;  // the profile, then the small picture converted with it
  if (!small_picture(c.in, m, orientation, tw, th, &small, &staged, &c.why, &notice, &colour.icc))
    return staged ? own_failure(r.in, c.why) : c.library_decode(&hd, orientation);
  note(notice);
  colour.width = small.w;
  colour.height = small.h;
  colour.channels = small.channels;
  colour.pixels = small.pixels.data();
  convert_colour(r, &colour);
  return write_small(c, small, [&] { return c.library_decode(&hd, orientation); });
}

// The intake's own decode of a JPEG at the scale that covers the target.
int scaled_decode(Call& c, const Header& hd, int orientation) {
  const Request& r = c.r;
  const bool crop = cropping(r);
  if (hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS) {
    set_error(
        "Failed to load image '%s': image claims %ldx%ld pixels, more than the %lld this "
        "library decodes",
        r.in, hd.width, hd.height, VORLIX_MAX_SOURCE_PIXELS);
    errno = 0;
    return 0;
  }
  const bool swap = transposes(orientation);
  const long uw = swap ? hd.height : hd.width, uh = swap ? hd.width : hd.height;
  int tw = 0, th = 0;
  // Arguments the library refuses, and targets it refuses before decoding,
  // get its own message.
  if (crop ? !crop_target(r, &tw, &th)
           : !target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th, r.out)) {
    if (!c.to_library() || !c.staging()) return own_failure(r.in, c.why);
    return library_call(r, c.li, c.size);
  }
  // A crop's decode covers the target: the scale is chosen for the whole
  // picture at the cover scale.
  long cover_w = tw, cover_h = th;
  if (crop) {
    const CoverPlan p = cover_plan(uw, uh, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
    cover_w = p.cw;
    cover_h = p.ch;
  }
  // Every scan decodes the whole picture again: the library's bound, before
  // any of them is decoded.
  if (count_scans(c.in) > kMaxScans) return own_failure(r.in, kTooManyScans);
  if (!crop) return small_path(c, hd, orientation, tw, th);
  if (!c.staging()) return own_failure(r.in, c.why);
  const int m =
      choose_scale(hd.width, hd.height, swap ? cover_h : cover_w, swap ? cover_w : cover_h, false);
  HandOff pnm;
  bool staged = true;
  PnmRoom room(&pnm);
  Decoded pic;
  std::string notice;
  if (!decode_jpeg(c.in, m, orientation, false, &room, &pic, &staged, &c.why, &notice))
    return staged ? own_failure(r.in, c.why) : c.library_decode(&hd, orientation);
  note(notice);
  convert_colour(r, &pic);
  if (!pnm.finish(&c.why)) return own_failure(r.in, c.why);
  c.in.drop_bytes();  // only the decoded picture is held from here
  return jpeg_cropped(r, pnm, pic.width, pic.height, pic.channels, c.scratch, c.size);
}

// ---------------------------------------------------------------------------
// The other decoders (formats.h: WebP, HEIC, AVIF), which the library cannot
// read: each decodes upright, at the size it can reach that covers the
// target, into a PNM (grey, RGB) or a raw TGA (RGBA) that the library
// resizes and encodes. Without /proc the hand-off goes to the scratch
// folder: there is no library decode to fall back to.

class PictureRoom final : public PixelRoom {
 public:
  PictureRoom(HandOff* out, ScratchFolder* scratch) : out_(out), scratch_(scratch) {}
  unsigned char* room(long width, long height, int channels, std::string* why) override {
    if (channels == 4 && (width > kMaxTgaSide || height > kMaxTgaSide)) {
      *why = "picture with alpha larger than " + std::to_string(kMaxTgaSide) + " pixels a side";
      return nullptr;
    }
    const std::string header =
        channels == 4 ? tga_header(width, height) : pnm_header(width, height, channels);
    const std::size_t bytes = static_cast<std::size_t>(width * height * channels);
    if (!out_->create(header.size() + bytes, scratch_, 1, why)) return nullptr;
    std::memcpy(out_->data(), header.data(), header.size());
    return out_->data() + header.size();
  }

 private:
  HandOff* out_;
  ScratchFolder* scratch_;
};

// A decoded picture held in the process's memory until it is resampled
// (its bytes are not cleared first: the decoder writes every one).
class BufferRoom final : public PixelRoom {
 public:
  unsigned char* room(long width, long height, int channels, std::string* why) override {
    pixels.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(width) *
                                                  static_cast<std::size_t>(height) *
                                                  static_cast<std::size_t>(channels)]);
    if (!pixels) *why = "out of memory for the decoded picture";
    return pixels.get();
  }
  std::unique_ptr<unsigned char[]> pixels;
};

int source_too_large(const char* in, long w, long h) {
  set_error(
      "Failed to load image '%s': image claims %ldx%ld pixels, more than the %lld this "
      "library decodes",
      in, w, h, VORLIX_MAX_SOURCE_PIXELS);
  errno = 0;
  return 0;
}

int format_decode(Call& c, Input::Kind kind) {
  const Request& r = c.r;
  SourceHeader hd;
  if (!read_source_header(c.in, kind, &hd, &c.why)) return own_failure(r.in, c.why);
  if (hd.width * hd.height > VORLIX_MAX_SOURCE_PIXELS)
    return source_too_large(r.in, hd.width, hd.height);
  const bool crop = cropping(r);
  int tw = 0, th = 0;
  if (crop ? !crop_target(r, &tw, &th)
           : !target_size(r, hd.width, hd.height, &tw, &th) || beyond_limits(tw, th, r.out)) {
    if (!c.to_library()) return own_failure(r.in, c.why);
    return library_call(r, c.li, c.size);
  }
  long cover_w = tw, cover_h = th;
  if (crop) {
    const CoverPlan p =
        cover_plan(hd.width, hd.height, tw, th, r.flags & VORLIX_INTAKE_SHRINK_ONLY);
    cover_w = p.cw;
    cover_h = p.ch;
  }
  long dw = hd.width, dh = hd.height;
  if (hd.scales) covering_size(hd.width, hd.height, cover_w, cover_h, &dw, &dh);
  Decoded pic;
  bool staged = true;
  if (crop) {
    // The cut is made from the decoded picture, handed over whole.
    HandOff picture;
    PictureRoom room(&picture, c.scratch);
    if (!decode_source(c.in, kind, hd, dw, dh, &room, &pic, &staged, &c.why))
      return own_failure(r.in, c.why);
    c.in.drop_bytes();
    convert_colour(r, &pic);
    return cut_and_resize(r, r.in, pic.pixels, pic.width, pic.height, pic.channels, c.scratch,
                          c.size);
  }
  Picture small;
  {
    BufferRoom room;
    if (!decode_source(c.in, kind, hd, dw, dh, &room, &pic, &staged, &c.why))
      return own_failure(r.in, c.why);
    c.in.drop_bytes();
    if (!small_of(r, pic, 1, tw, th, &small, &c.why)) return own_failure(r.in, c.why);
  }
  // Without /proc the hand-off goes to the scratch folder: there is no
  // library decode to fall back to.
  return write_small(c, small, nullptr);
}

// A PNG whose profile or orientation the intake applies: decoded whole by
// stb (the library's decoder), converted, turned, and handed to the library
// as a PNM, or with alpha as a TGA.
int png_decode(Call& c, const PngHeader& ph, int orientation) {
  const Request& r = c.r;
  const bool crop = cropping(r);
  if (ph.width * ph.height > VORLIX_MAX_SOURCE_PIXELS)
    return source_too_large(r.in, ph.width, ph.height);
  const bool swap = transposes(orientation);
  const long uw = swap ? ph.height : ph.width, uh = swap ? ph.width : ph.height;
  int tw = 0, th = 0;
  if (crop ? !crop_target(r, &tw, &th)
           : !target_size(r, uw, uh, &tw, &th) || beyond_limits(tw, th, r.out)) {
    if (!c.to_library()) return own_failure(r.in, c.why);
    return library_call(r, c.li, c.size);
  }
  Decoded pic;
  bool staged = true;
  Picture small;
  {
    BufferRoom room;
    // A file stb cannot decode fails as the library's own call fails on it,
    // in its words (its decoder is the same). A crop's picture is turned as
    // it is decoded; any other is turned once small.
    if (!decode_png(c.in, crop ? orientation : 1, &room, &pic, &staged, &c.why)) {
      c.in.close_file();
      return c.library_decode(nullptr, 1);
    }
    c.in.close_file();
    if (ph.iccp && ph.icc.empty() && !(r.flags & VORLIX_INTAKE_NO_COLOUR))
      note("its colour profile (iCCP) does not inflate: the colours are kept as stored");
    pic.icc = ph.icc;
    if (crop) {
      convert_colour(r, &pic);
      return cut_and_resize(r, r.in, pic.pixels, pic.width, pic.height, pic.channels, c.scratch,
                            c.size);
    }
    if (!small_of(r, pic, orientation, tw, th, &small, &c.why)) return own_failure(r.in, c.why);
  }
  return write_small(c, small, [&] {
    // Nowhere to hand the picture over (no /proc, memfd_create refused, a
    // file-size limit below it): the library decodes the original, turned
    // and converted on the way back as a JPEG's is; with alpha, which that
    // way does not carry, its own call.
    Header hd;
    hd.width = ph.width;
    hd.height = ph.height;
    if (small.channels == 2 || small.channels == 4) {
      if (!c.to_library()) return own_failure(r.in, c.why);
      return library_call(r, c.li, c.size);
    }
    if (!(r.flags & VORLIX_INTAKE_NO_COLOUR)) c.icc = &ph.icc;
    return c.library_decode(&hd, orientation);
  });
}

// The single decision point: which path (the intake's decode or the
// library's), which scale, which orientation.
// With `exif`, r.out is the staged output (in `shared`, made when a path
// needs it), unless the intake's own JPEG encoder writes exif->out itself.
// With `webp`, r.out is the staged TGA of the .webp output webp->out.
int resize(const Request& r, int size[2], ScratchFolder* shared = nullptr, Keep* exif = nullptr,
           WebpOut* webp = nullptr) {
  const bool keep = r.flags & VORLIX_INTAKE_KEEP_ORIENTATION;
  const bool library = r.flags & VORLIX_INTAKE_LIBRARY_DECODE;
  std::string why;
  if (exif && (library || cropping(r)) && !exif->stage(shared, &why)) return own_failure(r.in, why);
  if (!r.in || !r.out || !r.out[0])
    return library_call(r, LibraryInput{r.in ? r.in : "", r.in ? r.in : ""}, size);
  ScratchFolder own_scratch;
  const bool colour = !(r.flags & VORLIX_INTAKE_NO_COLOUR) && colour_managed();
  if (keep && library && !colour && !cropping(r))
    return library_call(r, LibraryInput{r.in, r.in}, size);
  Call c(r, size, shared ? shared : &own_scratch);
  c.keep = exif;
  c.webp = webp;
  const Input::Kind kind = c.in.open(r.in, &c.why);
  if (kind == Input::kFailed) return own_failure(r.in, c.why);
  if (kind == Input::kWebp || kind == Input::kHeic || kind == Input::kAvif)
    return !library && decodes(kind) ? format_decode(c, kind) : c.library_decode(nullptr, 1);
  if (kind == Input::kOther || (keep && library && !colour)) return c.library_decode(nullptr, 1);
  if (kind == Input::kPng) {
    // The library's own call, byte for byte, unless there is a profile to
    // apply or an orientation to turn; the library's decoder is the
    // intake's for PNG, so --library-decode changes nothing for them.
    PngHeader ph;
    const bool read = read_png_header(c.in, &ph);
    const int orientation = keep || ph.orientation == 0 ? 1 : ph.orientation;
    if (!read || (orientation == 1 && !(colour && ph.iccp))) {
      c.in.close_file();
      return c.library_decode(nullptr, 1);
    }
    return png_decode(c, ph, orientation);
  }
  Header hd;
  if (!read_header(c.in, &hd, &c.why))
    return library ? c.library_decode(nullptr, 1) : own_failure(r.in, c.why);
  const int orientation = keep || hd.orientation == 0 ? 1 : hd.orientation;
  // The library's pixels of a CMYK JPEG are stb's RGB: its profile is not theirs.
  if (colour && hd.components != 4) c.icc = &hd.icc;
  // CMYK and YCCK become RGB through their profile, unless colours are
  // left alone (or cannot be managed): then the library's decode, as always.
  if (library || (hd.components != 1 && hd.components != 3 && (hd.components != 4 || !colour)))
    return c.library_decode(&hd, orientation);
  return scaled_decode(c, hd, orientation);
}

// ---------------------------------------------------------------------------
// Metadata kept on request (metadata.h): the intake's own JPEG encoder
// writes the EXIF segment with the picture; the library encodes into a
// staged file in the scratch folder, and the segment is put into it on the
// way to the output, which the library's own writer writes.

int resize_keeping(const Request& r, int size[2]) {
  std::vector<unsigned char> payload;
  if (!(r.flags & VORLIX_INTAKE_KEEP_METADATA) || !r.in || !r.out || !jpeg_output(r.out) ||
      !source_exif(r.in, &payload))
    return resize(r, size);
  ScratchFolder scratch;
  std::string why;
  Keep keep{&payload, r.out};
  Request to_stage = r;
  to_stage.out = keep.staged;
  int written[2] = {0, 0};
  if (!resize(to_stage, written, &scratch, &keep)) {
    const int error = errno;
    if (keep.made) set_error("%s", replaced(g_error, keep.staged, r.out).c_str());  // as given
    errno = error;
    return 0;
  }
  if (keep.written) {
    if (size) {
      size[0] = written[0];
      size[1] = written[1];
    }
    return 1;
  }
  std::vector<unsigned char> kept;
  const bool upright = !(r.flags & VORLIX_INTAKE_KEEP_ORIENTATION);
  if (!kept_exif(payload, r.flags & VORLIX_INTAKE_KEEP_GPS, upright, written[0], written[1], &kept,
                 &why))
    return own_failure(r.in, why);
  int error = 0;
  if (!write_with_exif(keep.staged, r.out, kept, &why, &error)) {
    set_error("Failed to write JPEG output: %s", r.out);
    errno = error;
    return 0;
  }
  if (size) {
    size[0] = written[0];
    size[1] = written[1];
  }
  return 1;
}

// ---------------------------------------------------------------------------
// WebP outputs, which the library does not write: where the intake made the
// small picture (every file it decodes) libwebp encodes it at once (encode.h);
// where the library decodes, the call resizes into a TGA in the scratch
// folder as for any output, and that picture is encoded by libwebp. Both
// are written by the library's writer.

int resize_to_webp(const Request& r, int size[2]) {
  if (!r.in || !r.out || !webp_output(r.out)) return resize_keeping(r, size);
  std::string why;
  int error = 0;
  if (!writes_webp()) {
    write_webp(nullptr, 0, 0, 0, 0, r.out, &why, &error);
    set_error("Failed to write WebP output: %s: %s", r.out, why.c_str());
    errno = 0;
    return 0;
  }
  ScratchFolder scratch;
  if (!scratch.make(&why)) return own_failure(r.in, why);
  const char* staged = ScratchFolder::file(kStagedPicture);
  Request to_stage = r;
  to_stage.out = staged;
  int written[2] = {0, 0};
  WebpOut webp{r.out};
  if (!resize(to_stage, written, &scratch, nullptr, &webp)) {
    error = errno;
    set_error("%s", replaced(g_error, staged, r.out).c_str());  // the output as given
    errno = error;
    return 0;
  }
  if (webp.written) {
    if (size) {
      size[0] = written[0];
      size[1] = written[1];
    }
    return 1;
  }
  Picture pic;
  const bool read = read_staged_tga(staged, &pic);
  unlink(staged);
  if (!read) return own_failure(r.in, "cannot read back the resized picture");
  if (!write_webp(pic.pixels.data(), pic.w, pic.h, pic.channels, quality(), r.out, &why, &error)) {
    set_error("Failed to write WebP output: %s", r.out);
    errno = error;
    return 0;
  }
  if (size) {
    size[0] = written[0];
    size[1] = written[1];
  }
  return 1;
}

// The length of the UTF-8 sequence at `p` (`left` bytes there), 0 when it
// is none (cut, overlong, a surrogate, beyond U+10FFFF).
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  const std::size_t n = c < 0x80                ? 1
                        : c >= 0xC2 && c < 0xE0 ? 2
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xF0 && c < 0xF5 ? 4
                                                : 0;
  if (n == 0 || n > left) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
      (c == 0xF4 && p[1] >= 0x90))
    return 0;
  return n;
}

// `text` (UTF-8) as a JSON string, quotes included: controls escaped as
// \uXXXX, any byte that is no UTF-8 as U+FFFD, so the JSON is valid.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char ch = p[i];
    const std::size_t n = utf8_length(p + i, text.size() - i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

// The library's report of the input with its EXIF orientation; when the
// library cannot read a JPEG that the intake can, the intake's own.
const char* info(const char* path) {
  g_info[0] = '\0';
  Input in;
  std::string why;
  const Input::Kind kind = path ? in.open(path, &why) : Input::kOther;
  if (kind == Input::kFailed) {
    set_error("Failed to read image info for '%s': %s", path, why.c_str());
    errno = 0;
    return g_info;
  }
  ScratchFolder scratch;
  HandOff copy;
  LibraryInput li{path ? path : "", path ? path : ""};
  if (in.stream()) {
    if (!hand_stream(in, &copy, &scratch, &why)) {
      set_error("Failed to read image info for '%s': %s", path, why.c_str());
      errno = 0;
      return g_info;
    }
    li.path = copy.path();
  }
  errno = 0;
  const char* report = vorlix_info(path ? li.path.c_str() : nullptr);
  int error = errno;
  Header hd;
  std::string unused;
  const bool header = kind == Input::kJpeg && read_header(in, &hd, &unused);
  int cicp_primaries = 0, cicp_transfer = 0;
  PngHeader ph;
  if (kind == Input::kPng && read_png_header(in, &ph)) {
    hd.orientation = ph.orientation;
    hd.icc = ph.icc;
  }
  if (report[0] != '\0') {
    std::snprintf(g_info, sizeof g_info, "%s", report);
  } else if (header) {
    std::snprintf(g_info, sizeof g_info,
                  "{\"width\":%ld,\"height\":%ld,\"format\":\"jpeg\",\"file_size\":%lld}", hd.width,
                  hd.height, in.size());
  } else if (SourceHeader sh; decodes(kind) && read_source_header(in, kind, &sh, &unused)) {
    // A format the library does not read: its upright size, as decoded,
    // and its colour space as a JPEG's.
    std::snprintf(g_info, sizeof g_info,
                  "{\"width\":%ld,\"height\":%ld,\"format\":\"%s\",\"file_size\":%lld}", sh.width,
                  sh.height, sh.format, in.size());
    Decoded colour;
    read_source_colour(in, kind, &colour);
    hd.icc.swap(colour.icc);
    cicp_primaries = colour.cicp_primaries;
    cicp_transfer = colour.cicp_transfer;
  } else {
    errno = error;
    return library_failed({li.path}, li.shown), g_info;
  }
  std::string report_text = g_info;
  std::string added;
  if (hd.orientation) added += ",\"orientation\":" + std::to_string(hd.orientation);
  const std::string colour = colour_name(hd.icc, cicp_primaries, cicp_transfer);
  if (!colour.empty()) added += ",\"colour\":" + json_string(colour);
  // Whole or not at all: a field cut would leave no JSON.
  if (!colour.empty() && report_text.size() + added.size() >= sizeof g_info)
    added.resize(added.find(",\"colour\":"));
  if (!added.empty() && report_text.size() + added.size() < sizeof g_info) {
    report_text.insert(report_text.rfind('}'), added);
    std::snprintf(g_info, sizeof g_info, "%s", report_text.c_str());
  }
  errno = error;
  return g_info;
}

}  // namespace
}  // namespace vorlix_intake

using vorlix_intake::g_error;

extern "C" int vorlix_intake_resize(const char* input_path, const char* output_path, int op, int a,
                                    int b, int flags, int size[2]) {
  g_error[0] = '\0';
  vorlix_intake::g_notice[0] = '\0';
  if (size) size[0] = size[1] = 0;
  if (op < VORLIX_INTAKE_EXACT || op > VORLIX_INTAKE_THUMBNAIL) {
    vorlix_intake::set_error("Unknown intake operation: %d", op);
    return 0;
  }
  const int crop = flags & (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION);
  if (crop == (VORLIX_INTAKE_CROP_CENTRE | VORLIX_INTAKE_CROP_ATTENTION) ||
      (crop && op != VORLIX_INTAKE_EXACT && op != VORLIX_INTAKE_THUMBNAIL)) {
    vorlix_intake::set_error(
        "A cover crop is one of centre and attention, for exact and thumbnail");
    return 0;
  }
  try {
    return vorlix_intake::resize_to_webp(
        vorlix_intake::Request{input_path, output_path, op, a, b, flags}, size);
  } catch (const std::bad_alloc&) {
    vorlix_intake::set_error("Failed to load image '%s': out of memory",
                             input_path ? input_path : "");
    errno = ENOMEM;
  } catch (const std::exception& e) {
    vorlix_intake::set_error("%s", e.what());
  }
  return 0;
}

extern "C" const char* vorlix_intake_last_error(void) { return g_error; }

extern "C" const char* vorlix_intake_last_notice(void) {
  return g_error[0] ? "" : vorlix_intake::g_notice;
}

extern "C" const char* vorlix_intake_info(const char* path) {
  g_error[0] = '\0';
  try {
    return vorlix_intake::info(path);
  } catch (const std::bad_alloc&) {
    vorlix_intake::set_error("Failed to read image info for '%s': out of memory", path ? path : "");
    errno = ENOMEM;
  } catch (const std::exception& e) {
    vorlix_intake::set_error("%s", e.what());
  }
  vorlix_intake::g_info[0] = '\0';
  return vorlix_intake::g_info;
}

extern "C" int vorlix_intake_orientation(const char* path) {
  try {
    vorlix_intake::Input in;
    vorlix_intake::Header hd;
    std::string why;
    const vorlix_intake::Input::Kind kind =
        path ? in.open(path, &why) : vorlix_intake::Input::kOther;
    vorlix_intake::PngHeader ph;
    if (kind == vorlix_intake::Input::kPng)
      return vorlix_intake::read_png_header(in, &ph) ? ph.orientation : 0;
    return kind == vorlix_intake::Input::kJpeg && vorlix_intake::read_header(in, &hd, &why)
               ? hd.orientation
               : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

extern "C" int vorlix_intake_target_size(const char* output_path, int op, int a, int b, int flags,
                                         long long width, long long height, int size[2]) {
  int tw = 0, th = 0;
  const bool ok = op >= VORLIX_INTAKE_EXACT && op <= VORLIX_INTAKE_THUMBNAIL && width > 0 &&
                  height > 0 && width <= LONG_MAX && height <= LONG_MAX &&
                  vorlix_rules::target_size({op, a, b, flags}, static_cast<long>(width),
                                            static_cast<long>(height), &tw, &th) &&
                  !vorlix_rules::beyond_limits(tw, th, output_path);
  if (size) {
    size[0] = ok ? tw : 0;
    size[1] = ok ? th : 0;
  }
  return ok ? 1 : 0;
}

extern "C" void vorlix_intake_remove_scratch(void) { vorlix_intake::remove_scratch_in_progress(); }

#define VORLIX_INTAKE_TEXT(x) #x
#define VORLIX_INTAKE_STRING(x) VORLIX_INTAKE_TEXT(x)
extern "C" const char* vorlix_intake_version(void) {
  static char version[320];
  try {
    std::snprintf(version, sizeof version, "%s%s%s",
                  "libjpeg-turbo " VORLIX_INTAKE_STRING(
                      LIBJPEG_TURBO_VERSION) ", libexif " VORLIX_INTAKE_LIBEXIF_VERSION,
                  vorlix_intake::colour_version(), vorlix_intake::formats_version().c_str());
  } catch (const std::exception&) {
  }
  return version;
}
