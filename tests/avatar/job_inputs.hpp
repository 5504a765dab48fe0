#pragma once
// What an avatar-video job names in the store: the voice asset "voice-asset", the avatar video
// asset "face-asset" and its avatar library item "face-item".
#include <filesystem>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_test {

// The assets point at `media_dir`/voice.wav and `media_dir`/face.mp4.
inline void insert_avatar_job_inputs(tavirel_api::Store& store, const std::filesystem::path& media_dir) {
  using namespace tavirel_api;
  AssetRecord audio;
  audio.asset_id = "voice-asset";
  audio.asset_type = AssetType::audio;
  audio.original_name = audio.stored_name = "voice.wav";
  audio.path = (media_dir / "voice.wav").string();
  audio.created_at = DateTime::now_utc();
  store.insert_asset(audio);
  AssetRecord video = audio;
  video.asset_id = "face-asset";
  video.asset_type = AssetType::video;
  video.original_name = video.stored_name = "face.mp4";
  video.path = (media_dir / "face.mp4").string();
  store.insert_asset(video);
  LibraryItemRow item;
  item.item_id = "face-item";
  item.library_type = LibraryType::avatar;
  item.asset_id = "face-asset";
  item.name = "数字人";
  item.category = "默认";
  item.created_at = item.updated_at = DateTime::now_utc();
  store.insert_library_item(item);
}

}  // namespace tavirel_test
