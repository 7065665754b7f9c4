// Several survey files as one table: columns matched by name, repeated sightings kept once.
#pragma once

#include "skevlin/device_table.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace skevlin {

class SightingSet;

// One file among the loaded ones.
struct SurveyFile {
    QString path;              // resolved: absolute, links followed
    QByteArray content_hash;   // of its bytes as stored
    std::size_t rows = 0;      // rows it brought into the merged table
    std::size_t duplicates = 0;   // its rows left out as already loaded from another file
    std::size_t windows1252 = 0;        // its text fields read as Windows-1252
    std::size_t without_position = 0;   // its devices left out for want of a position
};

// The resolved path and content hash of a file; an empty hash when it cannot be read.
SurveyFile identify_survey_file(const QString& path, const std::atomic<bool>* cancel = nullptr);

// A freshly loaded file to add.
struct LoadedSurvey {
    DeviceTablePtr table;
    ColumnMap column_map;
    SurveyFile file;
};

// The loaded files as one table. Columns appear in the order first seen over the files (each
// file's in its own order); a column a file lacks is missing in its rows; each column keeps
// the header of the first file that had it.
struct MergedSurveys {
    DeviceTablePtr table;
    ColumnMap column_map;
    ColumnVector<std::uint16_t> source;   // per row: its file, an index into `files`
    std::vector<SurveyFile> files;
    std::size_t duplicates = 0;           // over all files
    // The table's sightings, so that the next add reads only the added file; made by that add
    // when null or not of this table.
    std::shared_ptr<const SightingSet> sightings;

    bool empty() const { return files.empty(); }
};

struct MergeOutcome {
    MergedSurveys merged;
    bool already_loaded = false;    // the same file (path and content) was loaded: nothing added
    std::size_t duplicates = 0;     // rows of the added file left out
    bool cancelled = false;
    QString error;                  // the merge failed; `merged` is empty then
};

// Adds one file. A row of it that repeats a row of an earlier file (same normalised MAC,
// FirstSeen text, coordinates and RSSI) is left out; repeats within one file stay, as they do
// when the file is loaded alone. The current table is never changed: a new one is built
// (the added file's own table is taken over as it is when nothing is loaded yet).
MergeOutcome add_survey(const MergedSurveys& current, const LoadedSurvey& added,
                        const std::atomic<bool>* cancel = nullptr);

// Several files at once, as if added one by one in this order, but building the table once.
MergeOutcome merge_surveys(const std::vector<LoadedSurvey>& surveys, const std::atomic<bool>* cancel = nullptr);

}  // namespace skevlin
