/*
 * Finds, reads and swaps card photos on disk and builds the JSON maps that tell which card shows
 * which picture. photos_map() lists stored files with their mtime as stamp, _linked() copies a
 * mic's stamp and name onto the in-ear key linked to it, and frames_map() turns the result into
 * frame records. photo_bytes_for() serves the bytes through a bounded memory cache. The photo,
 * frame and last-answer caches have a mutex each; the one nesting is PHOTO_LOAD_MUTEX before
 * PHOTO_CACHE_MUTEX.
 */
#include "show/photos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/thread_annotations.h"
#include "show/annotations.h"
#include "show/jpeg_frame.h"
#include "show/key_index.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> DEMO_FACES = {"10_10_21_10_1", "10_10_21_10_2", "10_10_19_78_1",
                                             "10_10_19_78_2", "10_10_19_78_3", "10_10_22_30_1"};

// An entry without a value means the picture gave no frame record, so it is not read again under
// that stamp.
Mutex FRAME_CACHE_MUTEX;
// Keyed by "<safe key>|<stamp>".
std::unordered_map<std::string, std::optional<Json>> FRAME_CACHE GUARDED_BY(FRAME_CACHE_MUTEX);

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Photo bytes by path, valid while the file is the same one (device, inode, size, mtime):
// an upload renames a new file into place, so any change gives a new identity.
struct CachedPhoto {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  // Finds a copy while some reader still holds it, even after the cache has let go of kept.
  std::weak_ptr<const std::string> shared;
  // Keeps the bytes alive between readers; null when the photo is too large or was evicted.
  PhotoBytes kept;
  // Value of PHOTO_CACHE_CLOCK at the last serving; the smallest is evicted first.
  unsigned long long used = 0;
};
Mutex PHOTO_CACHE_MUTEX;
std::unordered_map<std::string, CachedPhoto> PHOTO_CACHE GUARDED_BY(PHOTO_CACHE_MUTEX);
// The sum of the sizes of the kept copies, so a change to a kept pointer must adjust it too.
size_t PHOTO_CACHE_KEPT GUARDED_BY(PHOTO_CACHE_MUTEX) = 0;
unsigned long long PHOTO_CACHE_CLOCK GUARDED_BY(PHOTO_CACHE_MUTEX) = 0;
// One photo read from disk at a time, so many first readers of one photo make one copy;
// cache hits never wait for it.
Mutex PHOTO_LOAD_MUTEX;

bool same_file(const CachedPhoto& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime_ns == static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Gives null for an unknown path, a changed file, or a copy neither kept nor held by a reader; the
// caller then reads the disk.
PhotoBytes cached(const std::string& path, const struct stat& st) REQUIRES(PHOTO_CACHE_MUTEX) {
  auto it = PHOTO_CACHE.find(path);
  if (it == PHOTO_CACHE.end() || !same_file(it->second, st)) return nullptr;
  it->second.used = ++PHOTO_CACHE_CLOCK;
  if (it->second.kept) return it->second.kept;
  return it->second.shared.lock();
}

void remember(const std::string& path, const struct stat& st, const PhotoBytes& bytes) REQUIRES(PHOTO_CACHE_MUTEX) {
  CachedPhoto& c = PHOTO_CACHE[path];
  // The entry may hold an older version of the file; its size has to leave the sum before the
  // entry is overwritten.
  if (c.kept) PHOTO_CACHE_KEPT -= c.kept->size();
  // kept starts null, so the eviction loop below cannot pick this entry, whose bytes are not in
  // the sum yet.
  c = CachedPhoto{st.st_dev,
                  st.st_ino,
                  st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                  bytes,
                  nullptr,
                  ++PHOTO_CACHE_CLOCK};
  if (bytes->size() <= PHOTO_KEEP_MAX) {
    // Least recently served copies go first.
    while (PHOTO_CACHE_KEPT + bytes->size() > PHOTO_CACHE_MAX) {
      CachedPhoto* oldest = nullptr;
      for (auto& [p, e] : PHOTO_CACHE)
        if (e.kept && (!oldest || e.used < oldest->used)) oldest = &e;
      if (!oldest) break;
      PHOTO_CACHE_KEPT -= oldest->kept->size();
      oldest->kept.reset();
    }
    c.kept = bytes;
    PHOTO_CACHE_KEPT += bytes->size();
  }
  // Drops entries that can no longer serve a copy. An evicted photo that a reader still holds
  // stays listed, so the next reader can share it.
  for (auto it = PHOTO_CACHE.begin(); it != PHOTO_CACHE.end();)
    it = !it->second.kept && it->second.shared.expired() ? PHOTO_CACHE.erase(it) : std::next(it);
}

// Reads a photo by its size (never more than limit bytes), or serves the copy in memory.
PhotoBytes read_photo(const fs::path& p, size_t limit) {
  // Opened even for a cache hit: fstat() and the read then concern the same file, also when an
  // upload renames a new one into place meanwhile.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // The key leaves out limit, so callers must agree on one; photo_bytes_for() passes PHOTO_MAX +
  // 1.
  const std::string key = p.string();
  {
    MutexLock hold(PHOTO_CACHE_MUTEX);
    if (PhotoBytes hit = cached(key, st)) return hit;
  }
  MutexLock loading(PHOTO_LOAD_MUTEX);
  {
    // Another reader may have loaded the photo while this one waited, so the cache is asked again.
    MutexLock hold(PHOTO_CACHE_MUTEX);
    if (PhotoBytes hit = cached(key, st)) return hit;
  }
  auto bytes = std::make_shared<std::string>(std::min<size_t>(static_cast<size_t>(st.st_size), limit), '\0');
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read photo");
    if (n == 0) break;  // shorter than its size said
    done += static_cast<size_t>(n);
  }
  // done can fall short of the fstat() size when the file was truncated meanwhile; the zero
  // filling must not be served.
  bytes->resize(done);
  PhotoBytes out = std::move(bytes);
  MutexLock hold(PHOTO_CACHE_MUTEX);
  remember(key, st, out);
  return out;
}

// Reads at most limit bytes. A shorter file sets eof and fail but not bad, and gcount() gives its
// true length.
std::optional<std::string> read_file(const fs::path& p, size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

long long crc_of(const std::string& text) {
  return static_cast<long long>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// The picture a safe key's own card has: stored photo, else its demo face.
std::optional<fs::path> picture_of(const std::string& sk) {
  fs::path stored = photo_path(sk);
  if (is_file(stored)) return stored;
  return demo_face(sk);
}

}  // namespace

fs::path photos_dir() {
  return core::data_path("photos");
}
fs::path photo_path(const std::string& safe) {
  return photos_dir() / (safe + ".jpg");
}

const std::vector<std::string>& demo_face_keys() {
  return DEMO_FACES;
}

std::optional<fs::path> demo_face(const std::string& safe) {
  if (!backends::demo()) return std::nullopt;
  if (std::find(DEMO_FACES.begin(), DEMO_FACES.end(), safe) == DEMO_FACES.end()) return std::nullopt;
  fs::path p = _resource("demo_faces/" + safe + ".jpg");
  if (!is_file(p)) return std::nullopt;
  return p;
}

Json photos_map() {
  std::vector<std::pair<std::string, long long>> found;
  const fs::path dir = photos_dir();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // A bare ".jpg" has an empty key and is skipped, and so is the ".jpg.swap" file of
      // swap_photo_files().
      if (name.size() <= 4 || name.substr(name.size() - 4) != ".jpg") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      found.emplace_back(std::string(name.substr(0, name.size() - 4)), static_cast<long long>(st.st_mtim.tv_sec));
    }
    ::closedir(d);
  }
  // readdir() has no fixed order; sorting gives the same map for the same files.
  std::sort(found.begin(), found.end());
  Json out = Json::object();
  reserve_members(out, found.size() + DEMO_FACES.size());
  for (auto& [k, stamp] : found) append_new(out, std::move(k), stamp);
  if (backends::demo()) {
    // Demo faces get a checksum of their file name as stamp: it is the same on every call, where a
    // stored photo's stamp is its mtime.
    for (const std::string& sk : DEMO_FACES)
      if (!out.contains(sk) && demo_face(sk)) out[sk] = crc_of(sk + ".jpg");
  }
  return out;
}

namespace {

Json frames_for(const Json& photos, const Json& links, const Json* own_photos) {
  Json out = Json::object();
  if (!photos.is_object()) return out;
  reserve_members(out, photos.size());
  std::unordered_map<std::string, std::string> mic_of;  // in-ear safe key → mic safe key
  if (links.is_object())
    for (const auto& [iem, mic] : links.items())
      if (mic.is_string()) mic_of.emplace(safe_key(iem), safe_key(mic.get<std::string>()));
  static const Json NONE = Json::object();
  const KeyIndex own(own_photos ? *own_photos : NONE);
  std::string cache_key;
  for (const auto& [sk, stamp_json] : photos.items()) {
    const std::string* source = &sk;
    // The frame comes from the mic's picture when it has one, else from the card's own. own_photos
    // answers that from memory; without it each linked card costs a look at the disk.
    auto link = mic_of.find(sk);
    if (link != mic_of.end() && (own_photos ? own.contains(link->second) : picture_of(link->second).has_value()))
      source = &link->second;
    // The cache key names the source, so an in-ear card and its mic share one entry, such as
    // "10_0_0_5_1|1700000000". A stamp that is no number counts as -1.
    const long long stamp = stamp_json.is_number() ? stamp_json.get<long long>() : -1;
    cache_key.assign(*source).append("|").append(std::to_string(stamp));
    std::optional<Json> rec;
    bool cached = false;
    {
      MutexLock hold(FRAME_CACHE_MUTEX);
      auto it = FRAME_CACHE.find(cache_key);
      if (it != FRAME_CACHE.end()) {
        if (it->second) append_new(out, sk, *it->second);
        cached = true;
      }
    }
    if (cached) continue;
    // The disk read happens outside the lock; two first readers at once just both read.
    try {
      if (auto path = picture_of(*source))
        if (auto bytes = read_file(*path, FRAME_READ_MAX)) rec = jpeg_frame(*bytes);
    } catch (...) {
      dbg("frame read");
    }
    {
      MutexLock hold(FRAME_CACHE_MUTEX);
      FRAME_CACHE[cache_key] = rec;
    }
    if (rec) append_new(out, sk, std::move(*rec));
  }
  return out;
}

}  // namespace

Json frames_map(const Json& photos, const Json& links) {
  return frames_for(photos, links, nullptr);
}
// The map is a function of its three inputs and the frame cache, whose entries never change
// once set; the last answer is reused while the inputs are equal.
Mutex LAST_FRAMES_MUTEX;
struct LastFrames {
  Json photos, links, own, frames;
};
// Shared and never changed: builds compare and copy it outside the mutex, in parallel.
std::shared_ptr<const LastFrames> LAST_FRAMES GUARDED_BY(LAST_FRAMES_MUTEX);

Json frames_map(const Json& photos, const Json& links, const Json& own_photos) {
  std::shared_ptr<const LastFrames> last;
  {
    MutexLock hold(LAST_FRAMES_MUTEX);
    last = LAST_FRAMES;
  }
  if (last && last->photos == photos && last->links == links && last->own == own_photos) return last->frames;
  Json frames = frames_for(photos, links, &own_photos);
  // Copied before the mutex is taken, which is then held just for the pointer swap.
  auto entry = std::make_shared<const LastFrames>(LastFrames{photos, links, own_photos, frames});
  MutexLock hold(LAST_FRAMES_MUTEX);
  LAST_FRAMES = std::move(entry);
  return frames;
}

Json frames_map(const Json& photos) {
  return frames_map(photos, load_iemlinks());
}

// Overwrites an in-ear key's label or photo only where its mic offers one; otherwise the card
// keeps its own. With links A to B and B to C, A gets B's stored label, not C's.
Linked _linked(Json labels, Json photos, const Json& links, const Json* devices) {
  Linked out{labels.is_object() ? std::move(labels) : Json::object(),
             photos.is_object() ? std::move(photos) : Json::object()};
  if (!links.is_object() || links.empty()) return out;
  // Every lookup reads the stored values; the changes are applied after the walk.
  std::vector<std::pair<std::string, std::string>> new_labels;
  std::vector<std::pair<std::string, Json>> new_photos;
  {
    // The block ends these indexes before out.labels and out.photos are changed.
    const KeyIndex label_of(out.labels), photo_of(out.photos);
    for (const auto& [iem, mic_json] : links.items()) {
      if (!mic_json.is_string()) continue;
      const std::string& mic = mic_json.get_ref<const std::string&>();
      std::string shown;
      if (const Json* lab = label_of.find(mic); lab && lab->is_string()) shown = lab->get<std::string>();
      if (shown.empty() && devices && devices->is_object()) {
        const size_t colon = mic.rfind(':');
        if (colon != std::string::npos) {
          auto dev = devices->find(mic.substr(0, colon));
          if (dev != devices->end() && dev->is_object()) {
            auto chans = dev->find("channels");
            if (chans != dev->end() && chans->is_object()) {
              std::string ch = mic.substr(colon + 1);
              auto c = chans->find(ch);
              // At most nine digits, so std::stol() cannot overflow; "02" is then looked up again
              // as "2".
              const bool digits = !ch.empty() && ch.size() < 10 &&
                                  std::all_of(ch.begin(), ch.end(), [](unsigned char x) { return std::isdigit(x); });
              if (c == chans->end() && digits) c = chans->find(std::to_string(std::stol(ch)));
              if (c != chans->end() && c->is_object()) {
                auto name = c->find("name");
                if (name != c->end() && name->is_string()) shown = name->get<std::string>();
              }
            }
          }
        }
      }
      if (!shown.empty()) new_labels.emplace_back(iem, std::move(shown));
      if (const Json* stamp = photo_of.find(safe_key(mic))) new_photos.emplace_back(safe_key(iem), *stamp);
    }
  }
  reserve_members(out.labels, out.labels.size() + new_labels.size());
  reserve_members(out.photos, out.photos.size() + new_photos.size());
  ObjectWriter put_label(out.labels), put_photo(out.photos);
  for (auto& [k, v] : new_labels) put_label.set(k, std::move(v));
  for (auto& [k, v] : new_photos) put_photo.set(k, std::move(v));
  return out;
}

Linked _linked(Json labels, Json photos) {
  return _linked(std::move(labels), std::move(photos), load_iemlinks());
}

PhotoBytes photo_bytes_for(const std::string& key) {
  std::vector<std::string> candidates;
  Json links = load_iemlinks();
  auto link = links.find(key);
  if (link != links.end() && link->is_string()) candidates.push_back(link->get<std::string>());
  candidates.push_back(key);
  for (const std::string& k : candidates) {
    const std::string sk = safe_key(k);
    if (sk.empty()) continue;
    // A picture that cannot be opened gives null and the next candidate is tried; a read error
    // throws out of here.
    if (auto pic = picture_of(sk))
      if (PhotoBytes bytes = read_photo(*pic, PHOTO_MAX + 1)) return bytes;
  }
  return nullptr;
}

size_t photo_cache_bytes() {
  MutexLock hold(PHOTO_CACHE_MUTEX);
  return PHOTO_CACHE_KEPT;
}

void swap_photo_files(const std::string& sa, const std::string& sb) {
  if (sa.empty() || sb.empty() || sa == sb) return;
  try {
    const fs::path pa = photo_path(sa), pb = photo_path(sb);
    const bool ha = is_file(pa), hb = is_file(pb);
    if (ha && hb) {
      // A rename onto pb would replace its file, so the first photo steps aside under a third
      // name.
      fs::path tmp = pa;
      tmp += ".swap";
      fs::rename(pa, tmp);
      fs::rename(pb, pa);
      fs::rename(tmp, pb);
    } else if (ha) {
      fs::rename(pa, pb);
    } else if (hb) {
      fs::rename(pb, pa);
    }
    // rename() keeps the mtime, so without this a moved photo would bring its old stamp to the new
    // card.
    for (const fs::path& p : {pa, pb}) {
      std::error_code ec;
      if (is_file(p)) fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
      if (ec) throw std::system_error(ec);
    }
  } catch (...) {
    dbg("photo swap");
  }
}

// Frame entries are keyed by safe key and stamp without the folder, so a test reusing a key within
// the same second could otherwise see the frame of an earlier test.
void reset_frame_cache_for_tests() {
  {
    MutexLock hold(PHOTO_CACHE_MUTEX);
    PHOTO_CACHE.clear();
    PHOTO_CACHE_KEPT = 0;
  }
  {
    MutexLock hold(FRAME_CACHE_MUTEX);
    FRAME_CACHE.clear();
  }
  MutexLock hold(LAST_FRAMES_MUTEX);
  LAST_FRAMES.reset();
}

}  // namespace tess::show
