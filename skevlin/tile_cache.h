// The web profile the map page runs in. Its HTTP disk cache in TILE_CACHE_DIR() keeps the tiles
// the page has shown, so that they appear again without a network, up to the size the settings
// give ("Cache size limit"). Only what was viewed is kept: nothing is fetched ahead. Nothing else
// the page does outlives the process: cookies stay in memory, and the profile's other storage
// lives in a temporary folder (in the user's runtime folder when there is one) removed at exit.
#pragma once

#include "skevlin/config.h"

class QWebEngineProfile;

namespace skevlin {

// The cache limit of `config` in bytes: cache_size_mb (500 when absent or unreadable) held to the
// settings' range of 10 to 10000 MB, and at most INT_MAX, the most the web engine takes.
int tile_cache_bytes(const AppConfig& config);

// The profile every map page of the process shares, made on first use; its cache limit is that
// of `config`.
QWebEngineProfile* map_profile(const AppConfig& config);

// Gives the shared profile the cache limit of `config` at once; true when that changed it. The
// engine then starts the profile's network anew (Qt 6.4), and a page already open fetches
// nothing more until it is loaded again. Nothing without a profile.
bool apply_tile_cache_limit(const AppConfig& config);

// The engine writes the new profile's first preferences to Qt's default folder for it on a
// thread of its own, which can come after the profile was moved to its own storage and that
// folder removed (seen on a loaded machine). This removes such a folder again; the map calls it
// once its page has loaded: that write has then had the whole page load to land.
void tidy_map_profile();

// Ends the shared profile (no page may use it any more) and removes its temporary storage; the
// next map_profile() makes a new one, as the next start of the program does. Also run at exit.
void release_map_profile();

}  // namespace skevlin
