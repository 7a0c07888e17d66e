#pragma once

#include <cstdint>

// The contract with the player: keys of the shared store and of each Up Next entry.
inline constexpr const char* kUpNextListKey = "UpNextList";
inline constexpr const char* kActiveSongInfoKey = "activeSongInfo";
inline constexpr const char* kSharedSongTitleKey = "SharedSongTitle";
inline constexpr const char* kSharedMusicSourceKey = "SharedMusicSource";
inline constexpr const char* kSharedArtworkDataKey = "SharedartworkData";

// Music sources whose songs show a fixed picture.
inline constexpr std::int64_t kDropboxMusicSource = 5;
inline constexpr std::int64_t kGoogleDriveMusicSource = 6;
