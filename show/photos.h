// The photo store ("photos/<safe key>.jpg"), demo faces, face frames and the linked view
// that shows an in-ear card with the name and face of the mic its wearer uses.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "show/jpeg_frame.h"

namespace tess::show {

// What is read back from the photo folder (older versions took uploads this large).
inline constexpr size_t PHOTO_MAX = 40000000;
// An upload: as a show file carries it, and no more pixels a side than a card can use.
inline constexpr size_t PHOTO_UPLOAD_MAX = 3000000;
inline constexpr int PHOTO_SIDE_MAX = 4096;
// All stored photos together; an upload past it is refused.
inline constexpr unsigned long long PHOTOS_TOTAL_MAX = 300ull * 1000 * 1000;
// Card keys are "address:channel"; a longer key names no card (and no file could hold it).
inline constexpr size_t PHOTO_KEY_MAX = 200;
// Frame records are read from this much of the start of a photo.
inline constexpr size_t FRAME_READ_MAX = 65536;
// Photos up to this size stay in memory once read, up to PHOTO_CACHE_MAX bytes in all; a
// larger one is shared only by the readers it has at the moment.
inline constexpr size_t PHOTO_KEEP_MAX = 2u << 20;
inline constexpr size_t PHOTO_CACHE_MAX = 16u << 20;

// A photo's bytes, shared by every reader of that version of the file.
using PhotoBytes = std::shared_ptr<const std::string>;

// Scenes share these files through hard links: a photo is replaced (written beside and
// renamed over) or removed, never rewritten in place.
std::filesystem::path photos_dir();
std::filesystem::path photo_path(const std::string& safe);

// Safe keys of the six demo channels with faces.
const std::vector<std::string>& demo_face_keys();
// The demo face file for a safe key, only in demo mode.
std::optional<std::filesystem::path> demo_face(const std::string& safe);

// Safe key → version stamp for every stored ".jpg", plus (demo mode) the demo faces without one.
Json photos_map();

// Safe key → frame record of the picture each key shows; cached per (photo, stamp).
Json frames_map(const Json& photos, const Json& links);
Json frames_map(const Json& photos);
// The same, told which safe keys have a picture of their own (photos_map() before linking),
// so it need not look at the disk to learn whether a mic has a photo.
Json frames_map(const Json& photos, const Json& links, const Json& own_photos);

struct Linked {
  Json labels;
  Json photos;
};
// Copies of labels and photos with in-ear cards showing their mic's name and photo.
// `devices` (the status map) supplies the mic's reported name when it has no label.
Linked _linked(Json labels, Json photos, const Json& links, const Json* devices = nullptr);
Linked _linked(Json labels, Json photos);

// The bytes GET /photo serves for a channel key: the linked mic's picture first, then the
// key's own; stored photos before demo faces. Null when none.
PhotoBytes photo_bytes_for(const std::string& key);
// Bytes held by the photo cache now (kept copies only).
size_t photo_cache_bytes();

// Exchanges (or moves) the two cards' photo files and touches them so their stamps change.
void swap_photo_files(const std::string& safe_a, const std::string& safe_b);

void reset_frame_cache_for_tests();

}  // namespace tess::show
