/*
 * Exports a device table as a KML, KMZ, GeoJSON, GPX or GeoPackage file. export_table_vector
 * checks the target, writes into a temporary folder beside it and renames the finished file into
 * place, so a failed or cancelled export leaves an existing target as it was. GPX goes through a
 * GDAL dataset: Writer sets up the fields, writes a waypoint for each row and then the driven
 * route. The other formats go to the program's own writers, the text ones through VsiDevice, which
 * passes their bytes to a GDAL virtual file. A progress callback that returns false stops the
 * work, and this is reported as a cancellation and not as an error of writing.
 */
#include "skevlin/vector_export.h"

#include "skevlin/geojson_writer.h"
#include "skevlin/gpkg_writer.h"
#include "skevlin/kml_writer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("VectorExport", text);
}

// Rows between two progress calls of the GPX export. A cancel is noticed just at these multiples,
// and a table of fewer rows makes no call.
constexpr std::size_t PROGRESS_EVERY = 4096;

// Closing can still write and fail, which a deleter cannot report; the export therefore reads
// GDAL's last error after closing.
struct DatasetCloser {
    void operator()(void* ds) const { GDALClose(ds); }
};
struct FeatureDeleter {
    void operator()(OGRFeatureH f) const { OGR_F_Destroy(f); }
};
struct SrsDeleter {
    void operator()(OGRSpatialReferenceH s) const { OSRDestroySpatialReference(s); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;
using Feature = std::unique_ptr<std::remove_pointer_t<OGRFeatureH>, FeatureDeleter>;

// GDAL reports through a process-wide handler by default; the export keeps its messages to
// itself (they go into the error text) for as long as it runs on this thread.
class QuietErrors {
public:
    // The push is undone by the destructor's pop, so these objects must nest, and a copy would pop
    // twice. Clearing the last error keeps a message from before the export out of its own error
    // text.
    QuietErrors()
    {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

// The fallback serves failures for which GDAL left no message.
QString gdal_message(const QString& fallback)
{
    const char* text = CPLGetLastErrorMsg();
    return text && *text ? QString::fromUtf8(text) : fallback;
}

const char* driver_name(VectorFormat format)
{
    switch (format) {
    case VectorFormat::kml:
    case VectorFormat::kmz:
    case VectorFormat::geojson:
    case VectorFormat::gpkg: break;   // written here
    case VectorFormat::gpx: return "GPX";
    }
    return "";
}

// Formats written by this program's own writers rather than through a GDAL driver.
bool is_own(VectorFormat format)
{
    return format != VectorFormat::gpx;
}

// Spaces and the codes 9 to 13 (tab to carriage return) are blank, and so is empty text. Bytes of
// multi-byte UTF-8 characters count as text whether char is signed or not.
bool blank(std::string_view text)
{
    for (char c : text)
        if (c != ' ' && (c < '\t' || c > '\r'))
            return false;
    return true;
}

// One attribute per column, in table order, and the label field where the format has one.
struct Schema {
    // Entry c of the three lists describes the same column, so they must grow together.
    std::vector<Key> keys;
    std::vector<NumberKind> kinds;
    std::vector<int> fields;   // OGR field index of each key
    int label = -1;            // GPX waypoint name
};

// The heading the column has in the column map, or the key's own name when the map lacks it.
QString column_name(const ColumnMap& column_map, Key key)
{
    return column_map.contains(key) ? column_map.header(key) : key_name(key);
}

bool name_taken(OGRLayerH layer, VectorFormat format, const QByteArray& name)
{
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    // OGR's lookup by name ignores case, so here "SSID" and "ssid" would count as the same name.
    if (format != VectorFormat::gpx)
        return OGR_FD_GetFieldIndex(defn, name.constData()) >= 0;
    // GPX names its own elements in lower case and keeps a column "Type" apart from "type".
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
        if (std::strcmp(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)), name.constData()) == 0)
            return true;
    return false;
}

// Adds a field under `wanted`, or under "wanted_2", "wanted_3", ... when the layer already has
// a field of that name (GPX's own fields, the label), and returns its index (-1 on failure).
int add_field(OGRLayerH layer, VectorFormat format, const QString& wanted, OGRFieldType type)
{
    QByteArray name = wanted.toUtf8();
    // Tries again until a name is free: with "type" in the layer, a column "type" becomes
    // "type_2", and "type_3" if that is taken too.
    for (int n = 2; name_taken(layer, format, name); ++n)
        name = (wanted + QStringLiteral("_%1").arg(n)).toUtf8();
    OGRFieldDefnH defn = OGR_Fld_Create(name.constData(), type);
    // New fields go to the end, so the count before adding is the index of the new one.
    const int before = OGR_FD_GetFieldCount(OGR_L_GetLayerDefn(layer));
    const OGRErr err = OGR_L_CreateField(layer, defn, TRUE);
    // The layer keeps its own copy of the definition, so this one is released on success and
    // failure alike.
    OGR_Fld_Destroy(defn);
    // A count that did not grow by exactly one is a failure as well, because `before` would then
    // not be the index of the wanted field.
    if (err != OGRERR_NONE || OGR_FD_GetFieldCount(OGR_L_GetLayerDefn(layer)) != before + 1)
        return -1;
    return before;
}

OGRFieldType field_type(NumberKind kind)
{
    switch (kind) {
    case NumberKind::integer: return OFTInteger64;
    case NumberKind::floating: return OFTReal;
    case NumberKind::text: break;
    }
    return OFTString;
}

bool make_schema(OGRLayerH layer, VectorFormat format, const DeviceTable& table,
                 const ColumnMap& column_map, Schema& schema, QString* error)
{
    schema = Schema();
    if (format == VectorFormat::gpx) {
        // The label is settled before the columns, so a column called "name" moves to "name_2" and
        // does not overwrite the waypoint's name.
        const int existing = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "name");
        schema.label = existing >= 0 ? existing : add_field(layer, format, QStringLiteral("name"), OFTString);
        if (schema.label < 0) {
            *error = gdal_message(tr("Cannot add the name field."));
            return false;
        }
    }
    for (Key key : table.column_keys()) {
        const NumberKind kind = table.column_kind(key);
        const QString name = column_name(column_map, key);
        const int field = add_field(layer, format, name, field_type(kind));
        if (field < 0) {
            *error = gdal_message(tr("Cannot add the column \"%1\".").arg(name));
            return false;
        }
        schema.keys.push_back(key);
        schema.kinds.push_back(kind);
        schema.fields.push_back(field);
    }
    return true;
}

// The same feature serves every row, so each field and the geometry must be set or cleared here;
// whatever is skipped would carry over from the row before. `text` is a buffer reused between
// rows.
void fill_feature(OGRFeatureH f, const DeviceTable& table, const Schema& schema, std::size_t row,
                  std::string& text)
{
    for (std::size_t c = 0; c < schema.keys.size(); ++c) {
        const Key key = schema.keys[c];
        const int field = schema.fields[c];
        if (table.is_missing(key, row)) {
            OGR_F_SetFieldNull(f, field);
            continue;
        }
        switch (schema.kinds[c]) {
        case NumberKind::integer:
            OGR_F_SetFieldInteger64(f, field, table.value(key, row).integer());
            break;
        case NumberKind::floating: {
            const double d = table.value(key, row).floating();
            if (std::isfinite(d))
                OGR_F_SetFieldDouble(f, field, d);
            else
                OGR_F_SetFieldNull(f, field);   // no format here has a number for infinity
            break;
        }
        case NumberKind::text:
            // A view need not end in a zero byte, which OGR's C strings require, hence the copy.
            text.assign(table.text_view(key, row));
            OGR_F_SetFieldString(f, field, text.c_str());
            break;
        }
    }
    // The waypoint is named by its SSID, by its BSSID when that is blank, and has no name when
    // both are.
    if (schema.label >= 0) {
        std::string_view label = table.text_view(Key::ssid, row);
        if (blank(label))
            label = table.text_view(Key::bssid, row);
        text.assign(label);
        if (blank(label))
            OGR_F_SetFieldNull(f, schema.label);
        else
            OGR_F_SetFieldString(f, schema.label, text.c_str());
    }
    const double lat = table.lat(row);
    const double lon = table.lon(row);
    if (std::isfinite(lat) && std::isfinite(lon)) {
        OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
        // x comes first, so longitude before latitude, in line with the axis order set on the
        // spatial reference.
        OGR_G_SetPoint_2D(point, 0, lon, lat);
        // The feature takes ownership of the point, which must not be destroyed here.
        OGR_F_SetGeometryDirectly(f, point);
    } else {
        // Removes the point of the row before.
        OGR_F_SetGeometryDirectly(f, nullptr);
    }
}

// Borrows everything it refers to, the dataset and spatial reference included, so the caller must
// keep them alive. After a false result either `cancelled` is set or `error` holds the reason.
struct Writer {
    const DeviceTable& table;
    const ColumnMap& column_map;
    VectorFormat format;
    const ExportProgress& progress;
    GDALDatasetH ds = nullptr;
    OGRSpatialReferenceH srs = nullptr;
    std::size_t done = 0;
    bool cancelled = false;
    QString error;

    // Writes every row as one layer.
    bool write_layer(const char* name)
    {
        OGRLayerH layer = GDALDatasetCreateLayer(ds, name, srs, wkbPoint, nullptr);
        if (!layer) {
            error = gdal_message(tr("Cannot create the layer."));
            return false;
        }
        Schema schema;
        if (!make_schema(layer, format, table, column_map, schema, &error))
            return false;
        // Created after make_schema, because a feature takes its fields from the layer's
        // definition at that moment.
        Feature f(OGR_F_Create(OGR_L_GetLayerDefn(layer)));
        std::string text;
        for (std::size_t i = 0; i < table.row_count(); ++i) {
            fill_feature(f.get(), table, schema, i, text);
            // Writing a feature can store the id it was given; without the reset the next row
            // would ask for the same id.
            OGR_F_SetFID(f.get(), OGRNullFID);
            if (OGR_L_CreateFeature(layer, f.get()) != OGRERR_NONE) {
                error = gdal_message(tr("Cannot write row %1.").arg(qulonglong(i + 1)));
                return false;
            }
            // The count goes up before anything else is tested, so it is right even without a
            // callback. The first call comes after row 4096.
            if (++done % PROGRESS_EVERY == 0 && progress && !progress(done, table.row_count())) {
                cancelled = true;
                return false;
            }
        }
        return true;
    }

    // The driven route as one <trk>, a <trkseg> per drive, after the waypoints.
    bool write_track(const Track& track)
    {
        // GDAL's GPX driver tells by the layer's name that these points form tracks.
        OGRLayerH layer = GDALDatasetCreateLayer(ds, "track_points", srs, wkbPoint, nullptr);
        if (!layer) {
            error = gdal_message(tr("Cannot create the track."));
            return false;
        }
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        const int track_fid = OGR_FD_GetFieldIndex(defn, "track_fid");
        const int segment = OGR_FD_GetFieldIndex(defn, "track_seg_id");
        const int elevation = OGR_FD_GetFieldIndex(defn, "ele");
        const int time = OGR_FD_GetFieldIndex(defn, "time");
        // These fields come from the driver and not from make_schema, so their indexes are checked
        // before use.
        if (track_fid < 0 || segment < 0 || elevation < 0 || time < 0) {
            error = tr("This build of GDAL cannot write GPX tracks.");
            return false;
        }
        Feature f(OGR_F_Create(defn));
        for (const TrackPoint& p : track) {
            // The same track number for every point makes one track; a change of the segment
            // number begins a new segment within it.
            OGR_F_SetFieldInteger(f.get(), track_fid, 0);
            OGR_F_SetFieldInteger(f.get(), segment, p.segment);
            // The feature is reused here too, so a point without altitude must clear the one
            // before.
            if (std::isfinite(p.altitude))
                OGR_F_SetFieldDouble(f.get(), elevation, p.altitude);
            else
                OGR_F_SetFieldNull(f.get(), elevation);
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(p.time_ms, Qt::UTC);
            const QDate d = at.date();
            const QTime t = at.time();
            // The milliseconds go into the fraction of the second: a time_ms of 1500 is written as
            // second 1.5 of 1970 in UTC.
            OGR_F_SetFieldDateTimeEx(f.get(), time, d.year(), d.month(), d.day(), t.hour(), t.minute(),
                                     float(t.second()) + float(t.msec()) / 1000.0f, 100);   // 100: UTC
            OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(point, 0, p.lon, p.lat);
            OGR_F_SetGeometryDirectly(f.get(), point);
            OGR_F_SetFID(f.get(), OGRNullFID);
            if (OGR_L_CreateFeature(layer, f.get()) != OGRERR_NONE) {
                error = gdal_message(tr("Cannot write the track."));
                return false;
            }
        }
        return true;
    }

    bool write()
    {
        // FALSE asks for no emulated transaction. A driver without transactions is no error: the
        // rows are then written without one, and there is nothing to commit.
        const bool transaction = GDALDatasetStartTransaction(ds, FALSE) == OGRERR_NONE;
        // The GPX driver recognises "waypoints" as the layer of single points.
        const char* name = format == VectorFormat::gpx ? "waypoints" : "devices";
        if (!write_layer(name))
            return false;
        // A GPX document has its waypoints before its tracks, so the rows must be finished first.
        if (format == VectorFormat::gpx && table.track() && !table.track()->empty() && !write_track(*table.track()))
            return false;
        if (transaction && GDALDatasetCommitTransaction(ds) != OGRERR_NONE) {
            error = gdal_message(tr("Cannot finish the file."));
            return false;
        }
        return true;
    }
};

// A QIODevice over a GDAL virtual file, so that a KMZ is zipped as it is written.
class VsiDevice : public QIODevice {
public:
    // Does not own the file: whoever opened it closes it, after a last flush_pending.
    explicit VsiDevice(VSILFILE* fp) : _fp(fp) {}

    // Hands on what is still held; false when the file refused it.
    bool flush_pending()
    {
        // A failure sticks. Later calls write nothing and fail again, so no piece can follow a gap
        // in the file.
        const bool written = _failed ? false : VSIFWriteL(_pending.data(), 1, _pending.size(), _fp) == _pending.size();
        _pending.clear();
        _failed = !written;
        return written;
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // The XML writer writes a few bytes at a time; the zip layer (and its checksum) works far
    // better on large pieces.
    qint64 writeData(const char* data, qint64 size) override
    {
        _pending.append(data, std::size_t(size));
        // Bytes are held until a mebibyte has gathered. The rest stays here until flush_pending is
        // called, and neither close nor the destructor does that, so the end of the file would be
        // lost without it.
        if (_pending.size() >= (1u << 20) && !flush_pending())
            return -1;
        return size;
    }

private:
    VSILFILE* _fp;
    std::string _pending;
    bool _failed = false;
};

// KML through kml_writer.h, a KMZ being the same document as "doc.kml" in a zip archive;
// GeoJSON through geojson_writer.h.
bool write_text_file(const DeviceTable& table, const ColumnMap& column_map, const QByteArray& name,
                     VectorFormat format, const ExportProgress& progress, PlacemarkColours colours,
                     bool* cancelled, QString* error)
{
    // GDAL reads the path as archive plus member: /a/export.kmz becomes
    // /vsizip//a/export.kmz/doc.kml, where the doubled slash keeps the archive's path absolute.
    const QByteArray file = format == VectorFormat::kmz ? QByteArray("/vsizip/") + name + "/doc.kml" : name;
    VSILFILE* fp = VSIFOpenL(file.constData(), "wb");
    if (!fp) {
        *error = gdal_message(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    VsiDevice device(fp);
    device.open(QIODevice::WriteOnly);
    // Notes the cancel for the caller, since the writers return false for a cancel and for a
    // failure alike. Without a callback it always goes on.
    const auto keep_going = [&](std::size_t done) {
        *cancelled = progress && !progress(done, table.row_count());
        return !*cancelled;
    };
    const bool written = format == VectorFormat::geojson ? write_geojson(table, column_map, device, keep_going)
                                                         : write_kml(table, column_map, device, keep_going, colours);
    // The remaining bytes must go out before the file is closed. All these steps run even after a
    // failed write, so the handle is released in each case.
    const bool flushed = device.flush_pending();
    device.close();
    // Closing writes what the file layer still holds, for a KMZ also the directory of the archive,
    // so its failure makes the file unusable.
    const bool closed = VSIFCloseL(fp) == 0;
    if (!written || !flushed || !closed) {
        *error = gdal_message(tr("Cannot write the file."));
        return false;
    }
    return true;
}

// The caller frees the list; null is a valid empty one. The option lets GPX carry columns it has
// no element for, inside its extensions element.
char** dataset_options(VectorFormat format)
{
    char** options = nullptr;
    if (format == VectorFormat::gpx)
        options = CSLSetNameValue(options, "GPX_USE_EXTENSIONS", "YES");
    return options;
}

// Gives the temporary file its ending, by which GDAL can recognise a KMZ as an archive inside a
// /vsizip/ path.
QString extension_of(VectorFormat format)
{
    switch (format) {
    case VectorFormat::kml: return QStringLiteral("kml");
    case VectorFormat::kmz: return QStringLiteral("kmz");
    case VectorFormat::geojson: return QStringLiteral("geojson");
    case VectorFormat::gpx: return QStringLiteral("gpx");
    case VectorFormat::gpkg: return QStringLiteral("gpkg");
    }
    return {};
}

}  // namespace

std::optional<VectorFormat> vector_format_for(const QString& path)
{
    // Goes by what follows the last dot, in either case: "drive.1.KML" is KML. A name with no
    // known ending gives nullopt.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("kml"))
        return VectorFormat::kml;
    if (suffix == QLatin1String("kmz"))
        return VectorFormat::kmz;
    if (suffix == QLatin1String("geojson") || suffix == QLatin1String("json"))
        return VectorFormat::geojson;
    if (suffix == QLatin1String("gpx"))
        return VectorFormat::gpx;
    if (suffix == QLatin1String("gpkg"))
        return VectorFormat::gpkg;
    return std::nullopt;
}

// A cancelled and a failed export both return false; this text is what sets them apart.
QString export_cancelled_message()
{
    return tr("Export cancelled.");
}

bool export_table_vector(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                         VectorFormat format, QString* error, const ExportProgress& progress,
                         PlacemarkColours colours)
{
    // Returns false so that each exit can be written as `return fail(...)`; the caller may pass no
    // place for the message.
    auto fail = [&](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    static std::once_flag registered;
    // Registering the drivers changes state of the whole process, so it is done once even when
    // several threads export.
    std::call_once(registered, [] { GDALAllRegister(); });
    // Declared before the dataset, so it is destroyed after it and errors raised while closing
    // stay quiet on early returns too.
    QuietErrors quiet;

    const QFileInfo target(path);
    if (target.isDir())
        return fail(tr("%1 is a folder.").arg(path));
    if (!target.absoluteDir().exists())
        return fail(tr("The folder %1 does not exist.").arg(target.absolutePath()));
    GDALDriverH driver = is_own(format) ? nullptr : GDALGetDriverByName(driver_name(format));
    if (!driver && !is_own(format))
        return fail(tr("This build of GDAL cannot write %1 files.").arg(extension_of(format).toUpper()));

    // Written inside a private folder beside the target, so that the rename stays on one file
    // system and whatever the driver leaves beside its file (journals) goes with the folder.
    QTemporaryDir work(target.absolutePath() + QStringLiteral("/.skevlin-export-XXXXXX"));
    if (!work.isValid())
        return fail(work.errorString());
    const QByteArray temp_name = QFile::encodeName(work.filePath(QStringLiteral("export.") + extension_of(format)));

    const QByteArray final_name = QFile::encodeName(target.absoluteFilePath());
    auto put_in_place = [&] {
        // On POSIX systems this replaces an existing target in one step, where QFile::rename would
        // refuse. The temporary file must be complete and closed by then.
        if (std::rename(temp_name.constData(), final_name.constData()) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    };
    if (format == VectorFormat::gpkg) {
        QString message;
        const auto keep_going = [&](std::size_t done) { return !progress || progress(done, table.row_count()); };
        // write_gpkg has no separate sign for a cancel: a failure without a message is taken as
        // one.
        if (!write_gpkg(table, column_map, QFile::decodeName(temp_name), keep_going, &message))
            return fail(message.isEmpty() ? export_cancelled_message() : message);
        return put_in_place();
    }
    if (is_own(format)) {
        bool cancelled = false;
        QString message;
        // A cancelled write also fills in a message about writing, so the flag decides which text
        // is reported.
        if (!write_text_file(table, column_map, temp_name, format, progress, colours, &cancelled, &message))
            return fail(cancelled ? export_cancelled_message() : message);
        return put_in_place();
    }

    std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsDeleter> srs(OSRNewSpatialReference(nullptr));
    OSRSetWellKnownGeogCS(srs.get(), "WGS84");
    OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);   // x = longitude

    char** options = dataset_options(format);
    // No width, height or bands and no pixel type: a dataset for vector layers alone. The options
    // can be freed right after the call.
    Dataset ds(GDALCreate(driver, temp_name.constData(), 0, 0, 0, GDT_Unknown, options));
    CSLDestroy(options);
    if (!ds)
        return fail(gdal_message(tr("Cannot create %1.").arg(path)));
    Writer writer{table, column_map, format, progress, ds.get(), srs.get(), 0, false, {}};
    const bool written = writer.write();
    // Tested before `written`, because a cancelled write returns false with an empty error.
    if (writer.cancelled)
        return fail(export_cancelled_message());
    if (!written)
        return fail(writer.error);
    // Most drivers write their file only now.
    CPLErrorReset();
    ds.reset();
    // The last error was cleared just before closing, so a failure seen here comes from the
    // closing itself. Warnings do not stop the export.
    if (CPLGetLastErrorType() >= CE_Failure)
        return fail(gdal_message(tr("Cannot finish %1.").arg(path)));
    return put_in_place();
}

}  // namespace skevlin
