/*
 * Drives the settings dialog as a user would and checks what it shows, what map of values it hands
 * back and what it leaves on disk and in the credential store. Most tests are tables: a row gives
 * a stored map as JSON text, parse turns it into an AppConfig, perform carries out the row's steps
 * on the dialog's widgets, and the outcome is compared with the row's expected values. Tests of
 * the modal edit call answer the dialog from a timer, because that call blocks until the dialog
 * closes. An in-memory store and the config file are shared by the tests and reset before each
 * row.
 */
#include "skevlin/config.h"
#include "skevlin/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace skevlin;

namespace {

const QString OSM = OSM_TILE_TEMPLATE;
// The preset templates are spelled out as the tests expect them. {API_KEY} stays a literal
// placeholder both in the URL field and in the saved template; the key itself is held under
// tile_api_key.
const QString STREETS = "https://api.maptiler.com/tiles/streets-v2/{z}/{x}/{y}.png?key={API_KEY}";
const QString SATELLITE =
    "https://api.maptiler.com/tiles/satellite-v2/{z}/{x}/{y}.jpg?key={API_KEY}";
const QString CUSTOM_HINT = "Enter a full tile URL template.";
const QString OSM_HINT = "Public OSM tiles for light/personal use only.";
const QString STREETS_HINT = "Get a free key at https://www.maptiler.com/";
const QString SATELLITE_HINT = QString::fromUtf8("Satellite imagery \u2013 requires MapTiler API key.");

// Serves as the starting point for many rows: a provider other than a preset, with both text
// fields filled, so that a change of provider has something to overwrite.
const QByteArray STORED_CUSTOM =
    "{'tile_provider': 'Custom', 'tile_url_template': 'https://t.example.net/{z}/{x}/{y}.png',"
        "'tile_attribution': 'Example tiles'}";

// Stored maps are written with single quotes in the tables below, for legibility.
AppConfig parse(QByteArray json)
{
    // The replacement touches the whole text, so no value in a table may contain an apostrophe:
    // 'it's' would become "it"s" and fail to parse.
    json.replace('\'', '"');
    return AppConfig::parse(json.begin(), json.end());
}

// Compares values as their JSON text, so nested objects and kinds show up too: the string "5" and
// the number 5 give different texts.
QString text_of(const AppConfig& value)
{
    return QString::fromStdString(value.dump());
}

// The key stays in memory; nothing reaches a real keyring.
class MemoryStore : public CredentialStore {
public:
    // An empty optional means the store has no entry, which the tests keep apart from an entry
    // with empty text.
    std::optional<QString> key;
    std::optional<QString> read_api_key(QString*) override { return key; }
    bool write_api_key(const QString& k, QString*) override
    {
        // Writing an empty key removes the entry, so an empty string is never held after a write
        // through this method.
        key = k.isEmpty() ? std::nullopt : std::optional<QString>(k);
        return true;
    }
};

// Each step is "what:value", done the way a user would do it.
void perform(SettingsDialog& dialog, const QStringList& steps)
{
    for (const QString& step : steps) {
        const QString what = step.section(':', 0, 0);
        const QString value = step.section(':', 1);
        if (what == "provider") {
            dialog._provider_combo->setCurrentText(value);
        } else if (what == "url") {
            // Emptied first because keyClicks inserts at the cursor and would otherwise add to the
            // text already there.
            dialog._tile_url_edit->clear();
            QTest::keyClicks(dialog._tile_url_edit, value);
        } else if (what == "attribution") {
            dialog._tile_attr_edit->clear();
            QTest::keyClicks(dialog._tile_attr_edit, value);
        } else if (what == "key") {
            // Unlike the URL step, this does not empty the field, so a row that replaces a key
            // must put "clear-key:" before it. The provider step must come earlier still where the
            // field starts disabled, since a disabled widget takes no key presses.
            QTest::keyClicks(dialog._api_key_edit, value);
        } else if (what == "clear-key") {
            // Uses a real key press on the selected text, not clear(), so that the dialog sees an
            // edit made by the user; the removal of a stored key depends on it.
            dialog._api_key_edit->selectAll();
            QTest::keyClick(dialog._api_key_edit, Qt::Key_Delete);
        } else if (what == "cache") {
            // A spin box limits setValue to its range, so a step outside it would not arrive as
            // written.
            dialog._cache_size_spin->setValue(value.toInt());
        } else if (what == "cap") {
            dialog._in_view_cap_combo->setCurrentText(value);
        } else if (what == "theme") {
            dialog._theme_combo->setCurrentText(value);
        } else if (what == "estimate") {
            dialog._estimate_combo->setCurrentText(value);
        } else if (what == "offline") {
            dialog._offline_map_edit->clear();
            QTest::keyClicks(dialog._offline_map_edit, value);
        } else if (what == "perf") {
            dialog._perf_mode_check->setChecked(value == "on");
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as a null array, the same value the edit rows use for "no
    // file".
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

}  // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

    std::shared_ptr<MemoryStore> _store = std::make_shared<MemoryStore>();

private slots:
    void initTestCase()
    {
        // The dialog is given the same object that the test holds, so a test can plant a key in
        // _store before a dialog runs and look at it afterwards.
        set_credential_store(_store);
        _ensure_dirs();
    }

    void init()
    {
        // QtTest calls init before each data row, not just once per test function. Without the
        // removal, a row that expects no file would find the one an earlier row saved.
        QFile::remove(CONFIG_FILE());
        _store->key.reset();
    }

    void tile_fields_data()
    {
        // A row must stream its values in the order and types of these columns, or QtTest aborts.
        // Plain string literals are accepted for the QString columns.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("attribution");
        QTest::addColumn<bool>("key_enabled");
        QTest::addColumn<QString>("hint");

        QTest::newRow("stored custom template shown")
            << STORED_CUSTOM << QStringList{} << "Custom"
            << "https://t.example.net/{z}/{x}/{y}.png" << "Example tiles" << false << CUSTOM_HINT;
        // The name is replaced by Custom but the stored template survives; the attribution, absent
        // from the map, shows as empty.
        QTest::newRow("unknown provider opens on Custom")
            << QByteArray("{'tile_provider': 'Bing Aerial',"
                              "'tile_url_template': 'https://b.example/{z}/{x}/{y}.png'}")
            << QStringList{} << "Custom" << "https://b.example/{z}/{x}/{y}.png" << ""
            << false << CUSTOM_HINT;
        QTest::newRow("absent provider opens on Custom")
            << QByteArray("{}") << QStringList{} << "Custom" << "" << "" << false << CUSTOM_HINT;
        QTest::newRow("null provider opens on Custom")
            << QByteArray("{'tile_provider': null}") << QStringList{} << "Custom" << ""
            << "" << false << CUSTOM_HINT;
        // An empty stored text counts as not given, so the preset supplies it. The next row is the
        // counterpart: text that is not empty wins over the preset when the dialog opens.
        QTest::newRow("stored preset with empty fields takes the preset's text")
            << QByteArray("{'tile_provider': 'MapTiler Satellite', 'tile_url_template': '',"
                              "'tile_attribution': ''}")
            << QStringList{} << "MapTiler Satellite" << SATELLITE << "&copy; MapTiler" << true
            << SATELLITE_HINT;
        QTest::newRow("stored preset keeps stored fields on opening")
            << QByteArray("{'tile_provider': 'OpenStreetMap',"
                              "'tile_url_template': 'https://mirror.example/{z}/{x}/{y}.png',"
                              "'tile_attribution': 'Mirror'}")
            << QStringList{} << "OpenStreetMap" << "https://mirror.example/{z}/{x}/{y}.png"
            << "Mirror" << false << OSM_HINT;
        // Choosing a provider differs from opening on one: here the stored template and
        // attribution are replaced although neither is empty.
        QTest::newRow("switching Custom to OpenStreetMap fills the fields")
            << STORED_CUSTOM << QStringList{"provider:OpenStreetMap"} << "OpenStreetMap" << OSM
            << OSM_ATTRIBUTION << false << OSM_HINT;
        // Starts from the program's defaults rather than STORED_CUSTOM, as the provider must
        // actually change for the fields to be emptied.
        QTest::newRow("switching to Custom empties the fields")
            << config_to_json_text(default_config()) << QStringList{"provider:Custom"}
            << "Custom" << "" << "" << false << CUSTOM_HINT;
        QTest::newRow("switching to MapTiler Streets enables the key")
            << STORED_CUSTOM << QStringList{"provider:MapTiler Streets"} << "MapTiler Streets"
            << STREETS << "&copy; MapTiler" << true << STREETS_HINT;
        QTest::newRow("switching between presets overwrites typed text")
            << STORED_CUSTOM
            << QStringList{"provider:MapTiler Streets", "url:https://x.example/{z}",
                           "attribution:mine", "provider:MapTiler Satellite"}
            << "MapTiler Satellite" << SATELLITE << "&copy; MapTiler" << true << SATELLITE_HINT;
    }

    void tile_fields()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, steps);
        // Opening the dialog fills its fields from the map, so a row without steps tests opening
        // alone, and a row with steps tests the changes made on top.
        SettingsDialog dialog(parse(stored));
        perform(dialog, steps);
        QFETCH(QString, provider);
        QFETCH(QString, url);
        QFETCH(QString, attribution);
        QFETCH(bool, key_enabled);
        QFETCH(QString, hint);
        QCOMPARE(dialog._provider_combo->currentText(), provider);
        QCOMPARE(dialog._tile_url_edit->text(), url);
        QCOMPARE(dialog._tile_attr_edit->text(), attribution);
        QCOMPARE(dialog._api_key_edit->isEnabled(), key_enabled);
        QCOMPARE(dialog._hint_label->text(), hint);
    }

    void options_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("cache");
        QTest::addColumn<QString>("cap");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("perf");

        QTest::newRow("absent keys take defaults") << QByteArray("{}") << 500 << "2,000" << "Dark"
                                                   << false;
        // 3000 is not among the choices, and the fallback is the default 2,000, not the nearest or
        // next larger one. The combo box shows its numbers with a thousands comma.
        QTest::newRow("cap 3000 falls back to 2,000")
            << QByteArray("{'in_view_cap': 3000}") << 500 << "2,000" << "Dark" << false;
        QTest::newRow("cap 5000 selected")
            << QByteArray("{'in_view_cap': 5000}") << 500 << "5,000" << "Dark" << false;
        QTest::newRow("cap 1000 selected")
            << QByteArray("{'in_view_cap': 1000}") << 500 << "1,000" << "Dark" << false;
        // This and the next row fix the range at 10 to 10000: a value outside moves to the nearer
        // end, not to the default 500.
        QTest::newRow("cache 5 clamped to 10")
            << QByteArray("{'cache_size_mb': 5}") << 10 << "2,000" << "Dark" << false;
        QTest::newRow("cache 20000 clamped to 10000")
            << QByteArray("{'cache_size_mb': 20000}") << 10000 << "2,000" << "Dark" << false;
        // The doubled backslash leaves \t for the JSON parser, which turns it into a tab; the
        // theme is thus matched after blanks and tabs are cut off and case is ignored.
        QTest::newRow("theme in capitals with blanks is light")
            << QByteArray("{'theme': '  LIGHT\\t'}") << 500 << "2,000" << "Light" << false;
        QTest::newRow("theme null counts as dark")
            << QByteArray("{'theme': null}") << 500 << "2,000" << "Dark" << false;
        QTest::newRow("theme empty counts as dark")
            << QByteArray("{'theme': ''}") << 500 << "2,000" << "Dark" << false;
        // The match is on the whole word, so a text that merely begins with "light" falls back to
        // dark.
        QTest::newRow("theme of another word is dark")
            << QByteArray("{'theme': 'lightish'}") << 500 << "2,000" << "Dark" << false;
        QTest::newRow("performance mode ticked")
            << QByteArray("{'performance_mode': true}") << 500 << "2,000" << "Dark" << true;
    }

    void options()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, cache);
        QFETCH(QString, cap);
        QFETCH(QString, theme);
        QFETCH(bool, perf);
        SettingsDialog dialog(parse(stored));
        QCOMPARE(dialog._cache_size_spin->value(), cache);
        QCOMPARE(dialog._in_view_cap_combo->currentText(), cap);
        QCOMPARE(dialog._theme_combo->currentText(), theme);
        QCOMPARE(dialog._perf_mode_check->isChecked(), perf);
    }

    void updated_config_data()
    {
        // A row names just the keys it is about; the other keys of the result go unchecked in that
        // row.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("expected");   // these keys, with these values and kinds

        QTest::newRow("stored custom template kept")
            << STORED_CUSTOM << QStringList{}
            << QByteArray("{'tile_provider': 'Custom',"
                              "'tile_url_template': 'https://t.example.net/{z}/{x}/{y}.png',"
                              "'tile_attribution': 'Example tiles'}");
        // Only the blanks at the ends go: the one inside "Y maps" stays. The {API_KEY} placeholder
        // is also saved as typed.
        QTest::newRow("custom template and attribution trimmed")
            << STORED_CUSTOM
            << QStringList{"url:  https://y.example/{z}/{x}/{y}.png?k={API_KEY} ",
                           "attribution: Y maps "}
            << QByteArray("{'tile_url_template': 'https://y.example/{z}/{x}/{y}.png?k={API_KEY}',"
                              "'tile_attribution': 'Y maps'}");
        QTest::newRow("unknown provider saved as Custom")
            << QByteArray("{'tile_provider': 'Bing Aerial',"
                              "'tile_url_template': 'https://b.example/{z}/{x}/{y}.png'}")
            << QStringList{}
            << QByteArray("{'tile_provider': 'Custom',"
                              "'tile_url_template': 'https://b.example/{z}/{x}/{y}.png'}");
        // Under this preset the saved template comes from the preset, whatever the field holds, so
        // what is typed after the choice has no effect.
        QTest::newRow("MapTiler Streets ignores a typed URL")
            << STORED_CUSTOM
            << QStringList{"provider:MapTiler Streets", "url:https://evil.example/{z}/{x}/{y}"}
            << QByteArray("{'tile_provider': 'MapTiler Streets', 'tile_url_template': '" +
                          STREETS.toUtf8() + "'}");
        // The key can be typed while the MapTiler preset has its field enabled; the switch that
        // then disables the field must not lose it. It is saved without its blanks. The two
        // constants are joined into the JSON unescaped, so a quote or backslash in either would
        // break the row.
        QTest::newRow("key kept after switching to OpenStreetMap")
            << STORED_CUSTOM
            << QStringList{"provider:MapTiler Streets", "key: k3y-42 ", "provider:OpenStreetMap"}
            << QByteArray("{'tile_provider': 'OpenStreetMap', 'tile_api_key': 'k3y-42',"
                              "'tile_url_template': '" +
                          OSM.toUtf8() + "', 'tile_attribution': '" +
                          OSM_ATTRIBUTION.toUtf8() + "'}");
        QTest::newRow("stored key kept while the field is disabled")
            << QByteArray("{'tile_provider': 'OpenStreetMap', 'tile_api_key': 'stored-key'}")
            << QStringList{} << QByteArray("{'tile_api_key': 'stored-key'}");
        // What is saved is what the dialog shows, so merely opening and accepting turns a value it
        // cannot offer into its fallback.
        QTest::newRow("cap 3000 saved as 2000")
            << QByteArray("{'in_view_cap': 3000}") << QStringList{}
            << QByteArray("{'in_view_cap': 2000}");
        QTest::newRow("cache 5 saved as 10")
            << QByteArray("{'cache_size_mb': 5}") << QStringList{}
            << QByteArray("{'cache_size_mb': 10}");
        // The stored spelling is normalised on saving: blanks are dropped and the word is written
        // in lower case.
        QTest::newRow("theme in capitals saved as light")
            << QByteArray("{'theme': ' Light '}") << QStringList{}
            << QByteArray("{'theme': 'light'}");
        QTest::newRow("theme null saved as dark")
            << QByteArray("{'theme': null}") << QStringList{}
            << QByteArray("{'theme': 'dark'}");
        // "5,000" is the label in the combo box, but the number 5000 must be saved, not the text.
        // The tick box likewise gives a JSON true.
        QTest::newRow("user's choices of options saved with their kinds")
            << QByteArray("{}")
            << QStringList{"theme:Light", "cap:5,000", "perf:on", "cache:750"}
            << QByteArray("{'theme': 'light', 'in_view_cap': 5000, 'performance_mode': true,"
                              "'cache_size_mb': 750}");
        // The key is written even when the map lacked it and the user touched nothing.
        QTest::newRow("estimate left alone is strongest")
            << QByteArray("{}") << QStringList{} << QByteArray("{'position_estimate': 'strongest'}");
        QTest::newRow("stored weighted estimate kept")
            << QByteArray("{'position_estimate': ' Weighted '}") << QStringList{}
            << QByteArray("{'position_estimate': 'weighted'}");
        QTest::newRow("unknown estimate saved as strongest")
            << QByteArray("{'position_estimate': 'median'}") << QStringList{}
            << QByteArray("{'position_estimate': 'strongest'}");
        // The user sees a label, while the file holds the short word "weighted"; a change to the
        // label's text must be made here as well.
        QTest::newRow("estimate chosen by its label")
            << QByteArray("{}") << QStringList{"estimate:Signal-weighted centre"}
            << QByteArray("{'position_estimate': 'weighted'}");
        QTest::newRow("no offline map file stored, none saved")
            << QByteArray("{}") << QStringList{} << QByteArray("{'offline_map_file': ''}");
        // The accented letters check that a path passes from JSON to the field and back unharmed.
        QTest::newRow("stored offline map file kept")
            << QByteArray("{'offline_map_file': '/maps/region \u00e9t\u00e9.mbtiles'}") << QStringList{}
            << QByteArray("{'offline_map_file': '/maps/region \u00e9t\u00e9.mbtiles'}");
        QTest::newRow("typed offline map file trimmed")
            << QByteArray("{}") << QStringList{"offline:  /maps/city.mbtiles "}
            << QByteArray("{'offline_map_file': '/maps/city.mbtiles'}");
        // A step with nothing after the colon empties the field and types nothing. The key stays
        // in the map with an empty text instead of being removed.
        QTest::newRow("cleared offline map file saved empty")
            << QByteArray("{'offline_map_file': '/maps/city.mbtiles'}") << QStringList{"offline:"}
            << QByteArray("{'offline_map_file': ''}");
        // The dialog must hand back keys it has no field for, including nested values and a null;
        // dropping them would lose settings kept by other parts of the program.
        QTest::newRow("other keys carried over unchanged")
            << QByteArray("{'recent_files': ['/data/a.csv', '/data/b.csv'], 'default_zoom': 7,"
                              "'tile_storage_path': '/t', 'extra': {'x': [1, null]}, 'n': null}")
            << QStringList{"provider:OpenStreetMap"}
            << QByteArray("{'recent_files': ['/data/a.csv', '/data/b.csv'], 'default_zoom': 7,"
                              "'tile_storage_path': '/t', 'extra': {'x': [1, null]}, 'n': null}");
    }

    void updated_config()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, expected);
        // Kept in a named variable because items() below refers to the object it is called on; a
        // temporary would be gone before the loop ran.
        const AppConfig wanted = parse(expected);
        const AppConfig original = parse(stored);
        SettingsDialog dialog(original);
        perform(dialog, steps);
        const AppConfig result = dialog.get_updated_config();
        for (const auto& [key, value] : wanted.items()) {
            // Must come before the lookup: result is const, and operator[] on a const map requires
            // the key to exist. The key's name is printed on failure.
            QVERIFY2(result.contains(key), key.c_str());
            const AppConfig& got = result[key];
            QCOMPARE(text_of(got), text_of(value));
            // Guards the kind of number as well as its value, so that a whole number does not come
            // back as a floating one.
            QCOMPARE(got.is_number_integer(), value.is_number_integer());
        }
        QCOMPARE(text_of(original), text_of(parse(stored)));   // the caller's map is a copy
    }

    void key_field_is_masked()
    {
        // The echo mode is a property of the field itself, so it holds here even though no
        // provider that needs a key has been chosen.
        SettingsDialog dialog(default_config());
        QCOMPARE(dialog._api_key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog._api_key_edit->placeholderText(), QString("API key (if required)"));
    }

    // An empty key in the map may only mean the store could not be read: the stored key goes
    // only when the user empties the field.
    void stored_key_removed_only_by_clearing_the_field_data()
    {
        // This is the key the dialog is opened with, separate from the one in the store, which is
        // "old-key" at the start of each row.
        QTest::addColumn<QString>("key_in_map");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("stored_after");   // null: no entry
        // QString() is null and stands for no entry; an empty literal would instead mean an entry
        // with empty text.
        QTest::newRow("field emptied removes it") << "old-key" << QStringList{"clear-key:"} << QString();
        QTest::newRow("field left as it was keeps it") << "old-key" << QStringList{} << "old-key";
        // The map holds no key although the store does. Accepting must not write that empty value
        // back, as the write would delete the stored key.
        QTest::newRow("empty field left empty keeps it") << "" << QStringList{} << "old-key";
        QTest::newRow("field replaced stores the new key")
            << "old-key" << QStringList{"clear-key:", "key:new-key"} << "new-key";
    }

    void stored_key_removed_only_by_clearing_the_field()
    {
        QFETCH(QString, key_in_map);
        QFETCH(QStringList, steps);
        QFETCH(QString, stored_after);
        _store->key = "old-key";
        AppConfig config = default_config();
        // A MapTiler provider keeps the key field enabled, so that the steps can delete and type
        // in it.
        config["tile_provider"] = "MapTiler Streets";
        config["tile_api_key"] = key_in_map.toStdString();

        QTimer answer;
        // edit runs its own event loop, so the steps have to come from a timer started beforehand.
        // A tick that finds no dialog yet returns and leaves the next one, 10 ms later, to try
        // again.
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the steps run, so that a further tick cannot carry them out twice.
            answer.stop();
            perform(*dialog, steps);
            dialog->accept();
        });
        answer.start(10);
        QVERIFY(SettingsDialog::edit(config));
        QCOMPARE(_store->key, stored_after.isNull() ? std::nullopt : std::optional<QString>(stored_after));
    }

    void edit_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QByteArray>("file_before");   // null: no file

        // The null array means the file is not created at all, which differs from a file without
        // content.
        QTest::newRow("ok without a file writes one") << true << QByteArray();
        QTest::newRow("ok replaces the file") << true << QByteArray("{'theme': 'dark'}");
        QTest::newRow("cancel creates no file") << false << QByteArray();
        // Odd spacing, an unknown key and the final line break make a rewrite visible: reading and
        // saving the same values again would hardly give these exact bytes.
        QTest::newRow("cancel leaves the file untouched")
            << false << QByteArray("{\"theme\":   \"dark\", \"hand\": \"written\"}\n");
    }

    void edit()
    {
        QFETCH(bool, accept);
        QFETCH(QByteArray, file_before);
        if (!file_before.isNull()) {
            QFile file(CONFIG_FILE());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(file_before);
        }
        AppConfig config = default_config();
        config["tile_provider"] = "MapTiler Streets";
        // Put in the map but not in the store, so that finding it in the store afterwards proves
        // that accepting wrote it there.
        config["tile_api_key"] = "s3cret-key";

        // Answers the dialog once it is running modally, after the user picked the light theme.
        QTimer answer;
        // Shows that the timer really met the dialog; without it, an edit that returned at once
        // without opening one could pass as a cancel.
        bool answered = false;
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            answer.stop();
            answered = true;
            // Changed in the cancel rows too, so that those prove a pending change is thrown away.
            dialog->_theme_combo->setCurrentText("Light");
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
        answer.start(10);
        const std::optional<AppConfig> result = SettingsDialog::edit(config);
        // Needed if edit returned before a tick found the dialog: the timer would otherwise still
        // be running.
        answer.stop();
        QVERIFY(answered);

        if (!accept) {
            QVERIFY(!result);
            // read_file gives an empty result for a missing file and an empty one alike, so
            // existence is checked on its own.
            QCOMPARE(QFile::exists(CONFIG_FILE()), !file_before.isNull());
            QCOMPARE(read_file(CONFIG_FILE()), file_before);
            // init left the store empty, so a key found here could only have been written despite
            // the cancel.
            QVERIFY(!_store->key);
            return;
        }
        QVERIFY(result);
        // The expected text includes the quotation marks because text_of returns JSON, where a
        // string is quoted.
        QCOMPARE(text_of((*result)["theme"]), QString("\"light\""));
        // Assigning the dialog's values keeps every key in its place.
        QStringList keys_before, keys_after;
        for (const auto& [key, value] : config.items())
            keys_before << QString::fromStdString(key);
        for (const auto& [key, value] : result->items())
            keys_after << QString::fromStdString(key);
        // Comparing the whole lists also catches a key that was added or lost, not just one that
        // moved.
        QCOMPARE(keys_after, keys_before);

        AppConfig on_disk = *result;
        // The file must equal the returned map except for the key, which is blank on disk and goes
        // to the credential store instead.
        on_disk["tile_api_key"] = "";
        QCOMPARE(read_file(CONFIG_FILE()), config_to_json_text(on_disk));
        QCOMPARE(_store->key, std::optional<QString>("s3cret-key"));
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
