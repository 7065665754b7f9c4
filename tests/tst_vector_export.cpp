// Files for mapping programs, read back through GDAL's own readers: every row, every column,
// the coordinates, and outside text (SSIDs) as the same plain text; failures leave no file.
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"
#include "skevlin/point_colours.h"
#include "skevlin/security_class.h"
#include "skevlin/table_export.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include <sqlite3.h>

#include <cmath>
#include <map>

using namespace skevlin;

namespace {

// Markup, CDATA ends, quotes, ampersands and non-ASCII text in SSIDs; a blank and an empty
// SSID (named by the MAC); a missing number; a type of no folder of its own.
const QByteArray SURVEY =
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
    "aa:aa:aa:aa:aa:01,<b>x</b>,[WPA2],2025-01-01 10:00:00,6,-67,51.5,-0.12,WIFI\n"
    "aa:aa:aa:aa:aa:02,\"]]> & \"\"q\"\" 'a' <!-- &amp;\",[ESS],2025-01-01 10:00:01,11,-70,-33.8688197,151.2092955,wifi\n"
    "aa:aa:aa:aa:aa:03,Caf\xc3\xa9 \xe2\x98\x95 \xce\xa9mega,Misc [LE],2025-01-01 10:00:02,,-80,51.502,-0.122,BLE\n"
    "310260_1,,LTE,2025-01-01 10:00:03,,-90,0.000001,-179.999999,LTE\n"
    "aa:aa:aa:aa:aa:05, ,Misc,2025-01-01 10:00:04,,-60,51.504,-0.124, bt \n"
    "aa:aa:aa:aa:aa:06,${x} %s \\n,,2025-01-01 10:00:05,1,,51.505,-0.125,GSM\n";

LoadResult survey()
{
    return load_csv_bytes(std::string_view(SURVEY.constData(), std::size_t(SURVEY.size())));
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Read {
    QString name;                  // placemark / waypoint name
    QString layer;
    double lon = NAN, lat = NAN;
    std::map<QString, QString> fields;        // by field name, text as OGR gives it
    std::map<QString, OGRFieldType> types;
};

// Every feature of every layer, keyed by its MAC (the field may carry a reader's prefix).
std::map<QString, Read> read_back(const QString& path)
{
    static const bool registered = (GDALAllRegister(), true);
    Q_UNUSED(registered);
    std::map<QString, Read> out;
    // Text is text: the GeoJSON reader would otherwise turn "2025-01-01 10:00:00" into a date.
    const char* const options[] = {"DATE_AS_STRING=YES", nullptr};
    CPLPushErrorHandler(CPLQuietErrorHandler);   // options the other readers do not know
    GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                 nullptr, options, nullptr);
    CPLPopErrorHandler();
    if (!ds)
        return out;
    for (int l = 0; l < GDALDatasetGetLayerCount(ds); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, l);
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        OGR_L_ResetReading(layer);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            Read r;
            r.layer = QString::fromUtf8(OGR_L_GetName(layer));
            for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
                OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, i);
                QString name = QString::fromUtf8(OGR_Fld_GetNameRef(fd));
                if (name.startsWith("ogr_"))   // GPX extensions come back under their namespace
                    name = name.mid(4);
                r.types[name] = OGR_Fld_GetType(fd);
                if (OGR_F_IsFieldSetAndNotNull(f, i))
                    r.fields[name] = QString::fromUtf8(OGR_F_GetFieldAsString(f, i));
            }
            if (r.fields.count("name"))
                r.name = r.fields["name"];
            if (r.fields.count("Name"))
                r.name = r.fields["Name"];
            if (OGRGeometryH g = OGR_F_GetGeometryRef(f)) {
                r.lon = OGR_G_GetX(g, 0);
                r.lat = OGR_G_GetY(g, 0);
            }
            const QString mac = r.fields["MAC"];
            out[mac] = r;
            OGR_F_Destroy(f);
        }
    }
    GDALClose(ds);
    return out;
}

// No file of the export, nor any temporary one, in `dir`.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class TestVectorExport : public QObject {
    Q_OBJECT

private slots:
    void round_trip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("named");    // placemarks / waypoints carry a name
        QTest::addColumn<bool>("typed");    // numbers come back as numbers
        QTest::newRow("KML") << "out.kml" << true << false;
        QTest::newRow("KMZ") << "out.KMZ" << true << false;
        QTest::newRow("GeoJSON") << "out.geojson" << false << true;
        QTest::newRow("GPX") << "out.gpx" << true << false;
        QTest::newRow("GeoPackage") << "out.gpkg" << false << true;
    }

    void round_trip()
    {
        QFETCH(QString, name);
        QFETCH(bool, named);
        QFETCH(bool, typed);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const LoadResult loaded = survey();
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));
        const DeviceTable& table = *loaded.table;
        QString error;
        QVERIFY2(export_table(table, loaded.column_map, path, &error), qPrintable(error));
        QCOMPARE(entries(dir.path()), QStringList{name});

        const std::map<QString, Read> back = read_back(path);
        QCOMPARE(back.size(), table.row_count());
        for (std::size_t r = 0; r < table.row_count(); ++r) {
            const QString mac = table.text_form(Key::bssid, r);
            QVERIFY2(back.count(mac), qPrintable(mac));
            const Read& got = back.at(mac);
            QCOMPARE(got.lat, table.lat(r));
            QCOMPARE(got.lon, table.lon(r));
            for (Key key : table.column_keys()) {
                const QString header = loaded.column_map.header(key);
                QVERIFY2(got.types.count(header), qPrintable(header));
                const auto cell = got.fields.find(header);
                if (table.is_missing(key, r)) {
                    QVERIFY2(cell == got.fields.end() || cell->second.isEmpty(), qPrintable(header));
                } else if (table.column_kind(key) == NumberKind::text) {
                    // XML readers trim what is blank around a value; nothing else may change.
                    const QString expected = table.text_form(key, r);
                    const QString text = cell == got.fields.end() ? QString() : cell->second;
                    QCOMPARE(expected.trimmed().isEmpty() ? text.trimmed() : text, expected.trimmed().isEmpty() ? QString() : expected);
                } else {
                    QVERIFY2(cell != got.fields.end(), qPrintable(header));
                    QCOMPARE(cell->second.toDouble(), table.value(key, r).to_double());
                    if (typed)
                        QVERIFY2(got.types.at(header) == OFTReal || got.types.at(header) == OFTInteger
                                     || got.types.at(header) == OFTInteger64, qPrintable(header));
                }
            }
            if (named) {
                const QString ssid = table.text_form(Key::ssid, r).trimmed();
                QCOMPARE(got.name, ssid.isEmpty() ? mac : table.text_form(Key::ssid, r));
            }
        }
    }

    // A folder per type present, in the colour key's order; the rows of unknown types in OTHER;
    // a shared style per type, in its colour, used by every placemark of the folder.
    void kml_folders_and_styles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("out.kml");
        const LoadResult loaded = survey();
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, path, &error), qPrintable(error));
        const std::map<QString, Read> back = read_back(path);
        QCOMPARE(back.at("aa:aa:aa:aa:aa:01").layer, "WIFI");
        QCOMPARE(back.at("aa:aa:aa:aa:aa:02").layer, "WIFI");
        QCOMPARE(back.at("aa:aa:aa:aa:aa:03").layer, "BLE");
        QCOMPARE(back.at("310260_1").layer, "LTE");
        QCOMPARE(back.at("aa:aa:aa:aa:aa:05").layer, "BT");
        QCOMPARE(back.at("aa:aa:aa:aa:aa:06").layer, "OTHER");

        const QByteArray kml = read_all(path);
        QCOMPARE(kml.count("<Folder"), 5);
        QCOMPARE(kml.count("<Style id="), 5);
        // KML colours run alpha, blue, green, red: WIFI's #00d4ff is ffffd400.
        QVERIFY(kml.contains("<Style id=\"WIFI\">"));
        QVERIFY(kml.contains("ffffd400"));
        QCOMPARE(kml.count("<styleUrl>#WIFI</styleUrl>"), 2);
        QCOMPARE(kml.count("<styleUrl>#OTHER</styleUrl>"), 1);
        QVERIFY(!kml.contains("<b>x</b>"));   // the markup stays text
    }

    // Coloured by security, each Wi-Fi placemark takes its class's style and every other one
    // that of "Not Wi-Fi", in the map's colours; the folders stay one per type.
    void kml_styles_by_security()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("out.kml");
        const LoadResult loaded = survey();
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, path, &error, {}, PlacemarkColours::security),
                 qPrintable(error));
        const QByteArray kml = read_all(path);
        const std::vector<LegendEntry> legend = colour_legend(ColourBy::security, std::nullopt);
        QCOMPARE(kml.count("<Style id=\"security-"), qsizetype(legend.size()));
        // #ef4444, Open's colour, as alpha, blue, green, red.
        QCOMPARE(legend[std::size_t(SecurityClass::open)].color, "#ef4444");
        QVERIFY(kml.contains("<Style id=\"security-open\">\n   <IconStyle>\n    <color>ff4444ef</color>"));

        // Placemarks in document order: the WIFI folder first (rows 1 and 2), then BLE, LTE, BT, OTHER.
        QStringList styles;
        for (qsizetype at = kml.indexOf("<styleUrl>"); at >= 0; at = kml.indexOf("<styleUrl>", at + 1))
            styles << QString::fromUtf8(kml.mid(at + 10, kml.indexOf('<', at + 10) - at - 10));
        QCOMPARE(styles, (QStringList{"#security-wpa2", "#security-open", "#security-none", "#security-none",
                                      "#security-none", "#security-none"}));
        QCOMPARE(read_back(path).at("aa:aa:aa:aa:aa:02").layer, "WIFI");
    }

    // XML cannot carry most control characters: a survey's SSID can, and must not make the
    // document unreadable.
    void kml_control_characters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("KML") << "out.kml";
        QTest::newRow("KMZ") << "out.kmz";
    }

    void kml_control_characters()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QByteArray csv = "MAC,SSID,CurrentLatitude,CurrentLongitude\naa:01,a\x01" "b\x1f" "c,51.5,-0.12\n";
        const LoadResult loaded = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, dir.filePath(name), &error), qPrintable(error));
        const std::map<QString, Read> back = read_back(dir.filePath(name));
        QCOMPARE(back.size(), std::size_t(1));
        QCOMPARE(back.at("aa:01").name, QString::fromUtf8("a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"));
    }

    void csv_names_keep_the_csv_writer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("csv") << "out.csv";
        QTest::newRow("no extension") << "out";
        QTest::newRow("another extension") << "out.txt";
    }

    void csv_names_keep_the_csv_writer()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const LoadResult loaded = survey();
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, dir.filePath(name), &error), qPrintable(error));
        std::string expected;
        write_table_csv(*loaded.table, loaded.column_map, expected);
        QCOMPARE(read_all(dir.filePath(name)), QByteArray::fromStdString(expected));
    }

    // GeoJSON is written as text here: what JSON must escape is escaped, numbers JSON has no
    // form for are null, and the document is strict JSON.
    void geojson_text_is_strict_json()
    {
        QTemporaryDir dir;
        const QByteArray csv = "MAC,SSID,RSSI,CurrentLatitude,CurrentLongitude\n"
                               "aa:01,\"a\x01\"\"\\b\t\xc3\xa9 \xe2\x80\xa8/\",inf,51.5,-0.12\n"
                               "aa:02,x,-60.5,-33.8688197,151.2092955\n";
        const LoadResult loaded = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, dir.filePath("out.geojson"), &error), qPrintable(error));
        QJsonParseError parsed;
        const QJsonDocument doc = QJsonDocument::fromJson(read_all(dir.filePath("out.geojson")), &parsed);
        QCOMPARE(parsed.error, QJsonParseError::NoError);
        QCOMPARE(doc["type"].toString(), "FeatureCollection");
        const QJsonArray features = doc["features"].toArray();
        QCOMPARE(features.size(), 2);
        const QJsonObject first = features[0].toObject()["properties"].toObject();
        QCOMPARE(first["SSID"].toString(), QString::fromUtf8("a\x01\"\\b\t\xc3\xa9 \xe2\x80\xa8/"));
        QVERIFY(first["RSSI"].isNull());
        const QJsonObject second = features[1].toObject();
        QCOMPARE(second["properties"].toObject()["RSSI"].toDouble(), -60.5);
        QCOMPARE(second["geometry"].toObject()["coordinates"].toArray(), QJsonArray({151.2092955, -33.8688197}));
    }

    // The packed spatial index answers box queries as the rows say, is a well-formed R*Tree,
    // and its triggers keep it in step when a GIS edits the layer afterwards.
    void geopackage_spatial_index()
    {
        QTemporaryDir dir;
        QByteArray csv = "MAC,CurrentLatitude,CurrentLongitude\n";
        for (int i = 0; i < 4000; ++i)   // three levels of nodes
            csv += "m" + QByteArray::number(i) + "," + QByteArray::number(-60 + (i % 97) * 1.25) + ","
                   + QByteArray::number(-170 + (i / 97) * 8.1) + "\n";
        const LoadResult loaded = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));
        const DeviceTable& table = *loaded.table;
        const QString path = dir.filePath("out.gpkg");
        QString error;
        QVERIFY2(export_table(table, loaded.column_map, path, &error), qPrintable(error));

        GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_UPDATE,
                                     nullptr, nullptr, nullptr);
        QVERIFY(ds);
        auto sql_text = [&](const char* sql) {
            OGRLayerH result = GDALDatasetExecuteSQL(ds, sql, nullptr, nullptr);
            QString text;
            if (OGRFeatureH f = result ? OGR_L_GetNextFeature(result) : nullptr) {
                text = QString::fromUtf8(OGR_F_GetFieldAsString(f, 0));
                OGR_F_Destroy(f);
            }
            if (result)
                GDALDatasetReleaseResultSet(ds, result);
            return text;
        };
        QCOMPARE(sql_text("SELECT rtreecheck('rtree_devices_geom')"), "ok");
        OGRLayerH layer = GDALDatasetGetLayerByName(ds, "devices");
        QVERIFY(OGR_L_TestCapability(layer, OLCFastSpatialFilter));
        auto inside = [&](double w, double s, double e, double n) {
            int count = 0;
            for (std::size_t i = 0; i < table.row_count(); ++i)
                count += table.lon(i) >= w && table.lon(i) <= e && table.lat(i) >= s && table.lat(i) <= n;
            return GIntBig(count);
        };
        OGR_L_SetSpatialFilterRect(layer, -100.1, -20.2, 30.3, 40.4);
        QCOMPARE(OGR_L_GetFeatureCount(layer, TRUE), inside(-100.1, -20.2, 30.3, 40.4));
        QCOMPARE(sql_text("SELECT count(*) FROM rtree_devices_geom"), QString::number(table.row_count()));

        OGR_L_SetSpatialFilter(layer, nullptr);
        QCOMPARE(OGR_L_DeleteFeature(layer, 1), OGRERR_NONE);
        QCOMPARE(sql_text("SELECT count(*) FROM rtree_devices_geom WHERE id = 1"), "0");
        QCOMPARE(sql_text("SELECT rtreecheck('rtree_devices_geom')"), "ok");
        GDALClose(ds);
    }

    // What readers check before they read a GeoPackage: its application id and version, the
    // layer's row in the contents (with the rows' extent), its geometry column and reference
    // system; GDAL opens it without a complaint.
    void geopackage_metadata()
    {
        QTemporaryDir dir;
        const LoadResult loaded = survey();
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));
        const QString path = dir.filePath("out.gpkg");
        QString error;
        QVERIFY2(export_table(*loaded.table, loaded.column_map, path, &error), qPrintable(error));

        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        auto text = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            QStringList row;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(st); ++i)
                    row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            sqlite3_finalize(st);
            return row.join('|');
        };
        QCOMPARE(text("PRAGMA application_id"), "1196444487");   // "GPKG"
        QCOMPARE(text("PRAGMA user_version"), "10200");
        QCOMPARE(text("PRAGMA integrity_check"), "ok");
        QCOMPARE(text("SELECT data_type, identifier, srs_id, min_x, min_y, max_x, max_y FROM gpkg_contents "
                      "WHERE table_name = 'devices'"),
                 "features|devices|4326|-179.999999|-33.8688197|151.2092955|51.505");
        QCOMPARE(text("SELECT column_name, geometry_type_name, srs_id, z, m FROM gpkg_geometry_columns "
                      "WHERE table_name = 'devices'"),
                 "geom|POINT|4326|0|0");
        QCOMPARE(text("SELECT organization, organization_coordsys_id FROM gpkg_spatial_ref_sys WHERE srs_id = 4326"),
                 "EPSG|4326");
        QCOMPARE(text("SELECT count(*) FROM gpkg_spatial_ref_sys WHERE srs_id IN (-1, 0)"), "2");
        QCOMPARE(text("SELECT count(*), count(geom), min(fid), max(fid) FROM devices"), "6|6|1|6");
        sqlite3_close(db);

        static QStringList complaints;
        complaints.clear();
        CPLPushErrorHandler([](CPLErr, CPLErrorNum, const char* message) { complaints << QString::fromUtf8(message); });
        GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                     nullptr, nullptr, nullptr);
        QVERIFY(ds);
        OGRLayerH layer = GDALDatasetGetLayerByName(ds, "devices");
        QVERIFY(layer);
        QCOMPARE(OGR_L_GetFeatureCount(layer, TRUE), GIntBig(6));
        OGREnvelope extent;
        QCOMPARE(OGR_L_GetExtent(layer, &extent, TRUE), OGRERR_NONE);
        QCOMPARE(extent.MinX, -179.999999);
        QCOMPARE(extent.MaxY, 51.505);
        GDALClose(ds);
        CPLPopErrorHandler();
        QCOMPARE(complaints, QStringList());
    }

    // Column names are only names: a header holding quotes and SQL stays one column of that
    // name, and one equal to the layer's own "fid" but for letter case gets a suffix.
    void geopackage_column_names_are_text()
    {
        QTemporaryDir dir;
        const LoadResult loaded = survey();
        ColumnMap names = loaded.column_map;
        const QString hostile = "SSID\" TEXT); DROP TABLE gpkg_contents; --";
        names.insert(Key::ssid, hostile);
        names.insert(Key::type, "FID");
        const QString path = dir.filePath("out.gpkg");
        QString error;
        QVERIFY2(export_table(*loaded.table, names, path, &error), qPrintable(error));
        const std::map<QString, Read> back = read_back(path);
        QCOMPARE(back.size(), loaded.table->row_count());
        const Read& first = back.at("aa:aa:aa:aa:aa:01");
        QCOMPARE(first.fields.at(hostile), "<b>x</b>");
        QCOMPARE(first.fields.at("FID_2"), "WIFI");
        QCOMPARE(first.layer, "devices");   // the layer is still listed in gpkg_contents
    }

    // Cancelled half way, or refused at the start: no file, no temporary one, and an earlier
    // file of the name stays as it was.
    void failures_leave_no_file_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("KML") << "out.kml";
        QTest::newRow("KMZ") << "out.kmz";
        QTest::newRow("GeoJSON") << "out.geojson";
        QTest::newRow("GPX") << "out.gpx";
        QTest::newRow("GeoPackage") << "out.gpkg";
    }

    void failures_leave_no_file()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        QByteArray many = SURVEY.left(SURVEY.indexOf('\n') + 1);
        for (int i = 0; i < 10000; ++i)
            many += QByteArray("aa:aa:aa:aa:") + QByteArray::number(i) + ",n,[ESS],2025-01-01 10:00:00,6,-67,51.5,-0.12,WIFI\n";
        const LoadResult loaded = load_csv_bytes(std::string_view(many.constData(), std::size_t(many.size())));
        QVERIFY2(loaded.ok(), qPrintable(loaded.error));

        const QString path = dir.filePath(name);
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier");
        old.close();
        QString error;
        std::size_t calls = 0;
        const bool written = export_table(*loaded.table, loaded.column_map, path, &error,
                                          [&](std::size_t done, std::size_t total) {
                                              ++calls;
                                              return done < total / 2;
                                          });
        QVERIFY(!written);
        QCOMPARE(error, QStringLiteral("Export cancelled."));
        QVERIFY(calls >= 1);
        QCOMPARE(entries(dir.path()), QStringList{name});
        QCOMPARE(read_all(path), QByteArray("earlier"));

        QVERIFY(!export_table(*loaded.table, loaded.column_map, dir.filePath("missing/" + name), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QDir(dir.path()).mkdir("folder.kml"));
        QVERIFY(!export_table(*loaded.table, loaded.column_map, dir.filePath("folder.kml"), &error));
        QVERIFY(error.contains("folder"));
        QCOMPARE(entries(dir.path()), (QStringList{"folder.kml", name}));
    }
};

QTEST_GUILESS_MAIN(TestVectorExport)
#include "tst_vector_export.moc"
