/*
 * Checks how CSV header names become a column map, in two stages tested apart. The first table
 * pins the normalised form of a single name. The second passes whole header lists to
 * detect_columns and compares the outcome as one string made by describe. The second stage rests
 * on the first, since headers match an alias by their normalised form while the map keeps each
 * header as it was written. The tests share no state.
 */
#include "skevlin/csv_loader.h"

#include <QtTest>

using namespace skevlin;

namespace {

// "lat=Latitude;lon=Longitude" for a map, "none" for no map.
QString describe(const std::optional<ColumnMap>& map)
{
    if (!map)
        return QStringLiteral("none");
    QStringList parts;
    // Entries are joined in the order the map gives them, so the expected strings pin that order
    // as well as the pairs.
    for (const auto& [key, header] : map->entries())
        parts << key_name(key) + u'=' + header;
    return parts.join(u';');
}

}  // namespace

class TestColumnDetection : public QObject {
    Q_OBJECT

private slots:
    void normalize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks inside become underscores") << "Current Latitude" << "current_latitude";
        QTest::newRow("blanks around are removed") << " RSSI " << "rssi";
        QTest::newRow("tabs and line breaks around are removed") << "\tLat\r\n" << "lat";
        QTest::newRow("no-break spaces around are removed") << QString::fromUtf8("\u00a0Lon\u2003") << "lon";
        QTest::newRow("tab and hyphen inside stay") << "A-b\tC" << "a-b\tc";
        // Each blank is replaced on its own and a run is not folded into one, so such a name
        // cannot match an alias with a single underscore.
        QTest::newRow("two blanks inside give two underscores") << "first  seen" << "first__seen";
        QTest::newRow("non-ASCII letters are lowered") << QString::fromUtf8("ÄRGER Ölß") << QString::fromUtf8("ärger_ölß");
        // A null QString compares equal to an empty one, so this row asks just that null input is
        // accepted and yields no text.
        QTest::newRow("absent name counts as empty") << QString() << "";
        QTest::newRow("blank only") << "   " << "";
    }

    void normalize()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(_normalize_column_name(name), expected);
    }

    void detect_data()
    {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QString>("expected");
        QTest::newRow("latitude and longitude only")
            << QStringList {"Latitude", "Longitude"} << "lat=Latitude;lon=Longitude";
        QTest::newRow("short aliases")
            << QStringList {"lat", "LNG", "Name", "ch", "AuthMode"}
            << "lat=lat;lon=LNG;ssid=Name;channel=ch;encryption=AuthMode";
        QTest::newRow("WiGLE 1.6 header")
            << QStringList {"MAC", "SSID", "AuthMode", "FirstSeen", "Channel", "Frequency", "RSSI",
                            "CurrentLatitude", "CurrentLongitude", "AltitudeMeters",
                            "AccuracyMeters", "RCOIs", "MfgrId", "Type"}
            << "lat=CurrentLatitude;lon=CurrentLongitude;bssid=MAC;ssid=SSID;channel=Channel;"
               "encryption=AuthMode;signal=RSSI;first_seen=FirstSeen;type=Type";
        QTest::newRow("table order whatever the file order")
            << QStringList {"vendor", "last_seen", "type", "lon", "signal", "lat", "bssid"}
            << "lat=lat;lon=lon;bssid=bssid;signal=signal;last_seen=last_seen;type=type;vendor=vendor";
        // Aliases have a rank: Latitude stands second in the file here and still wins over
        // CurrentLatitude, which stands first.
        QTest::newRow("alias priority beats column order: latitude")
            << QStringList {"CurrentLatitude", "Latitude", "lon"} << "lat=Latitude;lon=lon";
        QTest::newRow("alias priority beats column order: bssid")
            << QStringList {"lat", "lon", "MAC", "BSSID"} << "lat=lat;lon=lon;bssid=BSSID";
        QTest::newRow("alias priority beats column order: signal")
            << QStringList {"lat", "lon", "Signal", "RSSI"} << "lat=lat;lon=lon;signal=RSSI";
        // Both names normalise to current_latitude, so alias rank cannot separate them and
        // position decides: index 1 replaces index 0.
        QTest::newRow("same normalised name: rightmost wins")
            << QStringList {"Current Latitude", "current_latitude", "lon"}
            << "lat=current_latitude;lon=lon";
        QTest::newRow("Lat and lat: rightmost wins")
            << QStringList {"Lat", "lon", "lat"} << "lat=lat;lon=lon";
        QTest::newRow("repeat suffix never matches")
            << QStringList {"lat", "lat.1", "lon"} << "lat=lat;lon=lon";
        QTest::newRow("blanks kept in the recorded header")
            << QStringList {"lat", "lon", " SSID "} << "lat=lat;lon=lon;ssid= SSID ";
        // Normalising leaves the hyphen in, so lat-itude equals no alias. One missing coordinate
        // is enough for no map at all, although lon is found.
        QTest::newRow("hyphen inside matches nothing")
            << QStringList {"Lat-itude", "lon"} << "none";
        QTest::newRow("unit in brackets matches nothing")
            << QStringList {"Latitude (deg)", "Longitude"} << "none";
        QTest::newRow("longitude without latitude") << QStringList {"lon", "ssid"} << "none";
        QTest::newRow("latitude without longitude") << QStringList {"latitude", "ssid"} << "none";
        QTest::newRow("no headers") << QStringList {} << "none";
        // The oui column comes first in the file, yet manufacturer is recorded, so manufacturer is
        // the higher-ranked alias of the vendor key.
        QTest::newRow("optional key with every alias")
            << QStringList {"lat", "lon", "oui", "manufacturer"} << "lat=lat;lon=lon;vendor=manufacturer";
    }

    void detect()
    {
        QFETCH(QStringList, headers);
        QFETCH(QString, expected);
        QCOMPARE(describe(detect_columns(headers)), expected);
    }
};

QTEST_GUILESS_MAIN(TestColumnDetection)
#include "tst_column_detection.moc"
