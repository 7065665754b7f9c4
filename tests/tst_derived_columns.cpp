// The columns read off a table's text: the security class of each AuthMode spelling, the band
// of each channel and frequency, and which rows get them.
#include "skevlin/background_work.h"
#include "skevlin/csv_loader.h"
#include "skevlin/derived_columns.h"
#include "skevlin/sighting_time.h"

#include <QtTest>

#include <QSemaphore>

#include <cmath>
#include <memory>

using namespace skevlin;

// Lets the enum travel in a QVariant, which is how addColumn() and QFETCH hand a column's value
// from a data slot to its test slot. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(skevlin::SecurityClass)
Q_DECLARE_METATYPE(skevlin::RadioBand)

class TestDerivedColumns : public QObject {
    Q_OBJECT

private slots:
    // Qt runs security_classes() once per row made here, pairing the two slots by the _data
    // suffix; the column names must stay equal to the variable names in its QFETCH lines.
    void security_classes_data()
    {
        QTest::addColumn<QString>("auth_mode");
        QTest::addColumn<SecurityClass>("expected");
        using C = SecurityClass;
        // WiGLE's capability strings.
        QTest::newRow("WPA2 PSK with RSN") << "[WPA2-PSK-CCMP][RSN-PSK-CCMP][ESS]" << C::wpa2;
        QTest::newRow("WPA3 SAE") << "[WPA3-SAE-CCMP][ESS]" << C::wpa3;
        QTest::newRow("RSN with SAE") << "[RSN-SAE-CCMP][ESS]" << C::wpa3;
        // One group can offer two key exchanges: PSK alone would make this wpa2, SAE beside it
        // makes it wpa3.
        QTest::newRow("WPA2/WPA3 transition: the strongest wins") << "[RSN-PSK+SAE-CCMP][ESS]" << C::wpa3;
        QTest::newRow("WEP") << "[WEP][ESS]" << C::wep;
        QTest::newRow("ESS alone is open") << "[ESS]" << C::open;
        QTest::newRow("open with WPS") << "[ESS][WPS]" << C::open;
        QTest::newRow("ad hoc, open") << "[IBSS]" << C::open;
        QTest::newRow("OWE") << "[OWE]" << C::owe;
        QTest::newRow("RSN with OWE") << "[RSN-OWE-CCMP][ESS]" << C::owe;
        QTest::newRow("WPA2 EAP is enterprise") << "[WPA2-EAP-CCMP]" << C::enterprise;
        // EAP outranks the protocol: with WPA here and with WPA2 in the row above, the class is
        // enterprise, not wpa or wpa2.
        QTest::newRow("WPA EAP is enterprise") << "[WPA-EAP-TKIP][ESS]" << C::enterprise;
        QTest::newRow("mixed WPA/WPA2: the strongest wins") << "[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]" << C::wpa2;
        QTest::newRow("WPA alone") << "[WPA-PSK-TKIP]" << C::wpa;
        QTest::newRow("WPA2 with WPS") << "[WPA2-PSK-CCMP+TKIP][ESS][WPS]" << C::wpa2;
        QTest::newRow("lower case") << "[wpa2-psk-ccmp][ess]" << C::wpa2;
        QTest::newRow("WPA3 with frame protection required") << "[RSN-SAE-CCMP][ESS][MFPR]" << C::wpa3;
        QTest::newRow("WPA2 with frame protection capable") << "[WPA2-PSK-CCMP][RSN-PSK-CCMP][ESS][MFPC]" << C::wpa2;
        // A group can be known and still decide nothing. MFPR beside SAE leaves wpa3 in place, but
        // alone it gives unknown, whereas ESS alone gives open.
        QTest::newRow("frame protection alone says nothing") << "[MFPR]" << C::unknown;
        // Other loggers' spellings.
        QTest::newRow("WPA_WPA2_PSK") << "WPA_WPA2_PSK" << C::wpa2;
        QTest::newRow("OPEN") << "OPEN" << C::open;
        QTest::newRow("WEP word") << "WEP" << C::wep;
        QTest::newRow("WPA2_ENTERPRISE") << "WPA2_ENTERPRISE" << C::enterprise;
        QTest::newRow("WPA2-Personal") << "WPA2-Personal" << C::wpa2;
        QTest::newRow("WPA3-Personal") << "WPA3-Personal" << C::wpa3;
        QTest::newRow("Open") << "Open" << C::open;
        QTest::newRow("None") << "None" << C::open;
        // Never a guess.
        QTest::newRow("empty") << "" << C::unknown;
        QTest::newRow("blanks") << "  " << C::unknown;
        QTest::newRow("unknown word") << "Secured" << C::unknown;
        // The first group by itself would give wpa2. A group that cannot be read makes the whole
        // text unknown instead of being passed over as WPS is.
        QTest::newRow("an unknown group spoils a known one") << "[WPA2-PSK-CCMP][XYZ]" << C::unknown;
        QTest::newRow("a cipher without a protocol") << "[CCMP]" << C::unknown;
        QTest::newRow("Bluetooth's AuthMode text") << "Misc [LE]" << C::unknown;
        QTest::newRow("non-ASCII") << "Öffentlich" << C::unknown;
    }

    void security_classes()
    {
        QFETCH(QString, auth_mode);
        QFETCH(SecurityClass, expected);
        // The view below points into these bytes without owning them, so they are held in a
        // variable. The non-ASCII row arrives as UTF-8, where its first letter takes two bytes.
        const QByteArray utf8 = auth_mode.toUtf8();
        QCOMPARE(security_class_of(std::string_view(utf8.constData(), std::size_t(utf8.size()))), expected);
    }

    void security_class_names()
    {
        for (SecurityClass c : FILTER_SECURITY_CLASSES) {
            QCOMPARE(security_class_named(QString(security_class_key(c))), std::optional<SecurityClass>(c));
            QVERIFY(!security_class_label(c).isEmpty());
        }
        QCOMPARE(security_class_named(u" WPA2 "), std::optional<SecurityClass>(SecurityClass::wpa2));
        // Refused as a filter name, although the AuthMode text "None" reads as open and
        // SecurityClass::none exists: that value marks rows that are not Wi-Fi.
        QCOMPARE(security_class_named(u"none"), std::nullopt);
        QCOMPARE(security_class_named(u"wpa4"), std::nullopt);
    }

    void bands_data()
    {
        // One column can hold both kinds of number because they do not meet: the highest channel
        // with a band is 177, the lowest frequency tested is 2412.
        QTest::addColumn<double>("channel");   // or a frequency in MHz
        QTest::addColumn<RadioBand>("expected");
        using B = RadioBand;
        QTest::newRow("channel 1") << 1.0 << B::ghz_2_4;
        QTest::newRow("channel 14") << 14.0 << B::ghz_2_4;
        // Channels 15 and 31 are the two ends of the gap between the bands; their neighbours 14
        // and 32 do have a band.
        QTest::newRow("channel 15 is none") << 15.0 << B::none;
        QTest::newRow("channel 31 is none") << 31.0 << B::none;
        QTest::newRow("channel 32") << 32.0 << B::ghz_5;
        QTest::newRow("channel 36") << 36.0 << B::ghz_5;
        QTest::newRow("channel 177") << 177.0 << B::ghz_5;
        QTest::newRow("channel 178 is none") << 178.0 << B::none;
        QTest::newRow("channel 0") << 0.0 << B::none;
        QTest::newRow("negative") << -6.0 << B::none;
        // Neither rounded nor cut to a whole number: either would turn 6.5 into a channel of the
        // 2.4 GHz band.
        QTest::newRow("fraction") << 6.5 << B::none;
        QTest::newRow("2412 MHz") << 2412.0 << B::ghz_2_4;
        QTest::newRow("2484 MHz") << 2484.0 << B::ghz_2_4;
        QTest::newRow("5180 MHz") << 5180.0 << B::ghz_5;
        QTest::newRow("5885 MHz") << 5885.0 << B::ghz_5;
        // Given as a bare 1, this channel would read as 2.4 GHz, as the first row shows; the
        // frequency is what tells the two apart.
        QTest::newRow("5955 MHz, 6 GHz channel 1") << 5955.0 << B::ghz_6;
        QTest::newRow("7115 MHz") << 7115.0 << B::ghz_6;
        QTest::newRow("3000 MHz") << 3000.0 << B::none;
    }

    void bands()
    {
        QFETCH(double, channel);
        QFETCH(RadioBand, expected);
        QCOMPARE(band_of_channel(channel), expected);
    }

    void band_names()
    {
        QCOMPARE(band_named(u"2.4"), std::optional<RadioBand>(RadioBand::ghz_2_4));
        QCOMPARE(band_named(u" 5GHz "), std::optional<RadioBand>(RadioBand::ghz_5));
        QCOMPARE(band_named(u"6 ghz"), std::optional<RadioBand>(RadioBand::ghz_6));
        QCOMPARE(band_named(u"2,4"), std::nullopt);
        // The whole text has to name a band: starting with a 6 is not enough.
        QCOMPARE(band_named(u"60"), std::nullopt);
    }

    // Wi-Fi rows get a class and a band; other rows get none; types are read as the filter
    // reads them; the signal keeps its value or NaN.
    void columns_of_a_table()
    {
        // Rows d to f hold security text and channels that would give a class and a band on a
        // Wi-Fi row, so a rule that forgot to look at the type would show up here.
        const LoadResult r = load_csv_bytes(
            "MAC,AuthMode,Channel,RSSI,FirstSeen,CurrentLatitude,CurrentLongitude,Type\n"
            "a,[WPA2-PSK-CCMP][ESS],6,-67,2025-01-01 10:00:00,1,1,WIFI\n"
            "b,[ESS],36,-70,2025-1-2 3:04:05,1,1, wifi \n"
            "c,,,,,1,1,WIFI\n"
            "d,[ESS],6,-80,garbage,1,1,BLE\n"
            "e,[WEP],1,-50,,1,1,\n"
            "f,[WEP],5200,-40,,1,1,GSM\n"
            "g,OPEN,5200,-40,,1,1,wifi\n");
        QVERIFY2(r.ok(), qPrintable(r.error));
        const DerivedColumns d = derive_columns(*r.table);
        QCOMPARE(d.row_count(), std::size_t(7));
        using T = TypeCode;
        using C = SecurityClass;
        using B = RadioBand;
        const std::vector<T> types{T::wifi, T::wifi, T::wifi, T::ble, T::untyped, T::other, T::wifi};
        // Row c is Wi-Fi with an empty AuthMode and so unknown; d, e and f are none, since the
        // question does not arise for their types.
        const std::vector<C> classes{C::wpa2, C::open, C::unknown, C::none, C::none, C::none, C::open};
        // Rows f and g both say 5200: the GSM row gets none, the Wi-Fi row 5 GHz. Row c is none
        // for lack of a channel.
        const std::vector<B> bands{B::ghz_2_4, B::ghz_5, B::none, B::none, B::none, B::none, B::ghz_5};
        QCOMPARE(std::vector<T>(d.type.begin(), d.type.end()), types);
        QCOMPARE(std::vector<C>(d.security.begin(), d.security.end()), classes);
        QCOMPARE(std::vector<B>(d.band.begin(), d.band.end()), bands);
        QCOMPARE(d.signal[0], -67.0f);
        QVERIFY(std::isnan(d.signal[2]));
        // The text 2025-1-2 3:04:05 has no leading zeros and still gives the same time as the
        // padded spelling.
        QCOMPARE(d.first_seen[1], *parse_sighting_time(std::string_view("2025-01-02 03:04:05")));
        QCOMPARE(d.first_seen[3], UNKNOWN_TIME);
    }

    void table_without_the_columns()
    {
        const LoadResult r = load_csv_bytes("lat,lon\n1,2\n3,4\n");
        QVERIFY(r.ok());
        const DerivedColumns d = derive_columns(*r.table);
        QCOMPARE(d.row_count(), std::size_t(2));
        for (std::size_t i = 0; i < 2; ++i) {
            QCOMPARE(d.type[i], TypeCode::untyped);
            QCOMPARE(d.security[i], SecurityClass::none);
            QCOMPARE(d.band[i], RadioBand::none);
            QVERIFY(std::isnan(d.signal[i]));
            QCOMPARE(d.first_seen[i], UNKNOWN_TIME);
        }
    }

    // The name ids wait for an idle core; a table replaced meanwhile is freed at once, not
    // when its waiting job finally runs.
    void a_replaced_table_is_not_kept_by_its_waiting_ids()
    {
        auto hold = std::make_shared<QSemaphore>(0);
        // This one tells the slot that the job has begun, while hold keeps the job from ending.
        // The lambda has its own references, so neither semaphore depends on this slot's locals.
        auto held = std::make_shared<QSemaphore>(0);
        auto holder = run_in_background<bool>(nullptr, [hold, held](WorkControl&) {
            held->release();
            hold->acquire();
            return true;
        }, {}, idle_pool());
        held->acquire();   // the idle pool's one thread is busy: the ids' job waits
        std::weak_ptr<const DeviceTable> weak;
        {
            LoadResult r = load_csv_bytes("lat,lon,ssid\n1,2,a\n3,4,b\n");
            QVERIFY(r.ok());
            weak = r.table;
            DerivedColumns d = derive_columns(r.table);
            QVERIFY(!d.name_ids());   // not made yet
        }
        // Read before hold is released: afterwards the queued job could run and let go of the
        // table itself, and a table kept too long would look freed. The check waits until the job
        // is done because a failing QVERIFY leaves the slot at once, with the pool's thread still
        // blocked.
        const bool freed = weak.expired();
        hold->release();
        holder.wait();
        QVERIFY(freed);

        // A table still in force gets its ids once the core is free.
        LoadResult r = load_csv_bytes("lat,lon,ssid\n1,2,a\n3,4,b\n");
        const DerivedColumns d = derive_columns(r.table);
        QTRY_VERIFY_WITH_TIMEOUT(d.name_ids() != nullptr, 300000);
        // Two distinct names give a count of 3, one more than the names in the column.
        QCOMPARE(d.name_ids()->ssid.id_count(), std::size_t(3));
    }
};

QTEST_GUILESS_MAIN(TestDerivedColumns)
#include "tst_derived_columns.moc"
