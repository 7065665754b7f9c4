/*
 * Checks how the configuration is loaded, saved and merged with its defaults, and how the tile API
 * key is kept apart in a credential store. Most tests write raw bytes to the config file, call
 * load_config, and compare the resulting map or the bytes a later save_config leaves behind. A
 * fake store stands in for the real one and can be told to fail. The config path under the home
 * folder and the installed store are shared by the tests, so both are reset before each one.
 */
#include "skevlin/config.h"


#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace skevlin;

namespace {

// Gives an empty array when the file cannot be opened, so in a comparison a missing file looks the
// same as an empty one.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent folder must already exist, since QFile does not create it; load_config does, as the
// missing-file test shows. A failed QVERIFY returns from this helper only, and the calling test
// carries on with its failure recorded.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Records what the store was asked, so tests can check the key never reaches the file.
class FakeStore : public CredentialStore {
public:
    // No value means the store has no entry, which is different from a read that failed.
    std::optional<QString> stored;
    bool fail = false;
    // Fails reads while writes still succeed, so a save that wrongly removed the entry after an
    // unreadable load would show up in the stored value.
    bool fail_read = false;
    std::optional<QString> read_api_key(QString* error) override
    {
        // Both this path and an empty store return nullopt; only the error text tells them apart.
        // The pointer is written without a check, so callers must pass a valid one.
        if (fail || fail_read) {
            *error = "store locked";
            return std::nullopt;
        }
        return stored;
    }
    bool write_api_key(const QString& key, QString* error) override
    {
        if (fail) {
            *error = "store locked";
            return false;
        }
        // An empty key removes the entry instead of storing an empty string.
        stored = key.isEmpty() ? std::nullopt : std::optional<QString>(key);
        return true;
    }
};

// {"deep": [[...]]} with the whole file `levels` deep, the top-level object included.
QByteArray nested(int levels)
{
    // The object counts as one level, so levels - 1 brackets follow: nested(3) gives {"deep":
    // [[]]}. Levels must be at least 2, because 1 leaves the key without a value and the text is
    // no longer JSON.
    return "{\"deep\": " + QByteArray(levels - 1, '[') + QByteArray(levels - 1, ']') + "}";
}

// Lists the keys in the map's own order, so comparing with DEFAULT_KEYS checks the order as well
// as the names.
QStringList keys_of(const AppConfig& c)
{
    QStringList keys;
    for (const auto& [k, v] : c.items())
        keys << QString::fromStdString(k);
    return keys;
}

// The order matters: it is the order in which the keys are written to the file. A new default has
// to be added here and in the exact text of the default file test.
const QStringList DEFAULT_KEYS = {"tile_storage_path", "cache_size_mb", "default_zoom", "theme",
                                  "performance_mode", "tile_provider", "tile_api_key",
                                  "tile_url_template", "tile_attribution", "recent_files",
                                  "in_view_cap", "position_estimate", "offline_map_file"};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name.
class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QDir::homePath().startsWith(QDir::tempPath()) || qEnvironmentVariableIsSet("HOME"));

    }

    // Runs before each test and again before each data row. QFile::remove does not delete a
    // folder, so a test that puts one at this path has to clear it itself.
    void init()
    {
        set_credential_store(nullptr);
        QFile::remove(CONFIG_FILE());
    }

    // Each folder lies inside the one before it, so creating the tile cache path creates the
    // config and data folders too.
    void paths_follow_home()
    {
        QCOMPARE(CONFIG_DIR(), QDir::homePath() + "/.config/Skevlin");
        QCOMPARE(DATA_DIR(), CONFIG_DIR() + "/data");
        QCOMPARE(TILE_CACHE_DIR(), DATA_DIR() + "/tiles");
        QCOMPARE(CONFIG_FILE(), CONFIG_DIR() + "/config.json");
    }

    void missing_file_gives_defaults_and_creates_folders_only()
    {
        // Deletes the whole config folder, tiles included, so the home folder used for a run must
        // hold nothing worth keeping.
        QDir(CONFIG_DIR()).removeRecursively();
        const AppConfig c = load_config();
        QCOMPARE(keys_of(c), DEFAULT_KEYS);
        QVERIFY(QDir(TILE_CACHE_DIR()).exists());
        QVERIFY(!QFile::exists(CONFIG_FILE()));
    }

    void default_file_is_fifteen_exact_lines()
    {
        save_config(default_config());
        // Thirteen keys and two braces make the fifteen lines, with no newline after the last
        // brace. The tile path is inserted unescaped, so the comparison needs a home path of plain
        // ASCII without quotes or backslashes.
        const QByteArray expected =
            "{\n"
            "  \"tile_storage_path\": \"" + TILE_CACHE_DIR().toUtf8() + "\",\n"
            "  \"cache_size_mb\": 500,\n"
            "  \"default_zoom\": 12,\n"
            "  \"theme\": \"dark\",\n"
            "  \"performance_mode\": false,\n"
            "  \"tile_provider\": \"OpenStreetMap\",\n"
            "  \"tile_api_key\": \"\",\n"
            "  \"tile_url_template\": \"https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png\",\n"
            "  \"tile_attribution\": \"&copy; OpenStreetMap contributors\",\n"
            "  \"recent_files\": [],\n"
            "  \"in_view_cap\": 2000,\n"
            "  \"position_estimate\": \"strongest\",\n"
            "  \"offline_map_file\": \"\"\n"
            "}";
        QCOMPARE(read_file(CONFIG_FILE()), expected);
    }

    void overlay_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected_dump");

        QTest::newRow("only theme replaces theme in place")
            << QByteArray("{\"theme\": \"light\"}") << DEFAULT_KEYS << "theme" << "\"light\"";
        // The unknown key comes first in the file but last in the map: the defaults fix the order,
        // and what they lack is added at the end.
        QTest::newRow("unknown key appended after the known ones")
            << QByteArray("{\"zeta\": {\"a\": [1, 2]}, \"theme\": \"dark\"}")
            << (QStringList(DEFAULT_KEYS) << "zeta") << "zeta" << "{\"a\":[1,2]}";
        QTest::newRow("null value kept as null")
            << QByteArray("{\"theme\": null}") << DEFAULT_KEYS << "theme" << "null";
        // Loading does not check a value against the type of its default, so code that reads the
        // map must cope with a string where a number is expected.
        QTest::newRow("wrong type taken whole")
            << QByteArray("{\"in_view_cap\": \"lots\"}") << DEFAULT_KEYS << "in_view_cap"
            << "\"lots\"";
        // At exactly the limit the file still loads. One level belongs to the object, which leaves
        // MAX_CONFIG_DEPTH - 1 pairs of brackets in the value.
        QTest::newRow("unknown key nested to the depth bound kept")
            << nested(MAX_CONFIG_DEPTH) << (QStringList(DEFAULT_KEYS) << "deep") << "deep"
            << QString(MAX_CONFIG_DEPTH - 1, '[') + QString(MAX_CONFIG_DEPTH - 1, ']');
        QTest::newRow("lists replaced, not merged")
            << QByteArray("{\"recent_files\": [\"/a.csv\"]}") << DEFAULT_KEYS << "recent_files"
            << "[\"/a.csv\"]";
    }

    void overlay()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, keys);
        QFETCH(QString, key);
        QFETCH(QString, expected_dump);
        write_file(CONFIG_FILE(), file);
        const AppConfig c = load_config();
        // Checked before the lookup below, because indexing a const map cannot add a key that is
        // absent.
        QCOMPARE(keys_of(c), keys);
        QCOMPARE(QString::fromStdString(c[key.toStdString()].dump()), expected_dump);

        // A save writes the same map back, and a reload yields it again.
        save_config(c);
        QCOMPARE(QString::fromStdString(load_config().dump()), QString::fromStdString(c.dump()));
    }

    void invalid_file_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"theme\": \"light\"}");
        QTest::newRow("not json") << QByteArray("theme = light");
        QTest::newRow("top level is a list") << QByteArray("[\"theme\", \"light\"]");
        QTest::newRow("invalid utf-8") << QByteArray("{\"theme\": \"\xff\xfe\"}");
        QTest::newRow("truncated") << QByteArray("{\"theme\": \"light\"");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("one level too deep") << nested(MAX_CONFIG_DEPTH + 1);
        // A parser that called itself once per level could run out of stack on inputs this deep;
        // they have to end in the ordinary warning and the defaults.
        QTest::newRow("40,000 levels") << nested(40000);
        QTest::newRow("100,000 levels") << nested(100000);
        QTest::newRow("100,000 levels, unterminated") << QByteArray(100000, '[');
    }

    void invalid_file()
    {
        QFETCH(QByteArray, file);
        write_file(CONFIG_FILE(), file);
        // Must be set before the load. It also makes the test fail if no such warning arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not load config: .+"));
        const AppConfig c = load_config();
        QCOMPARE(QString::fromStdString(c.dump()), QString::fromStdString(default_config().dump()));
        QCOMPARE(read_file(CONFIG_FILE()), file);   // stays until the next save

        save_config(c);
        QCOMPARE(read_file(CONFIG_FILE()), config_to_json_text(default_config()));
    }

    // The warning names the kind of error and its place, never the text: it goes to the log,
    // and the text may be the API key.
    void load_error_names_kind_and_place_only_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error");
        // The key's opening quote is at column 19 and its 15 characters fill columns 20 to 34, so
        // the error is placed one past the end of the text.
        QTest::newRow("unterminated API key")
            << QByteArray("{\n  \"theme\": \"dark\",\n  \"tile_api_key\": \"SKsecret-7f3a9c")
            << "unterminated string at line 3, column 35";
        QTest::newRow("control character in the API key")
            << QByteArray("{\"tile_api_key\": \"SKsecret\t-7f3a9c\"}")
            << "unescaped control character in a string at line 1, column 27";
        // The place given is that of the character after the backslash: the backslash is at column
        // 27 and the q at 28.
        QTest::newRow("bad escape in the API key")
            << QByteArray("{\"tile_api_key\": \"SKsecret\\q7f3a9c\"}")
            << "invalid escape at line 1, column 28";
        QTest::newRow("API key unquoted")
            << QByteArray("{\"tile_api_key\": SKsecret-7f3a9c}") << "invalid literal at line 1, column 18";
        // 1e999 is beyond the range of a double. This is the one row whose message carries no
        // place.
        QTest::newRow("number out of range") << QByteArray("{\"cache_size_mb\": 1e999}")
                                             << "number out of range";
        QTest::newRow("trailing comma") << QByteArray("{\"theme\": \"dark\",\n}")
                                        << "unexpected token at line 2, column 1";
        // The text before the brackets takes 9 columns. The object is level 1, so the 64th bracket
        // opens level 65, at column 9 + 64 = 73.
        QTest::newRow("too deep") << nested(MAX_CONFIG_DEPTH + 1)
                                  << "nested deeper than 64 levels at line 1, column 73";
    }

    void load_error_names_kind_and_place_only()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        write_file(CONFIG_FILE(), file);
        // A plain string must match the whole message, unlike the patterns used elsewhere, so a
        // warning that also quoted the file's text would fail here.
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Could not load config: " + error));
        load_config();
    }

    void config_file_is_a_directory()
    {
        // Creates a folder at the file's path, so that neither reading nor writing can open it.
        QDir().mkpath(CONFIG_FILE());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not load config: .+"));
        QCOMPARE(keys_of(load_config()), DEFAULT_KEYS);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not save config: .+"));
        save_config(default_config());
        QDir(CONFIG_FILE()).removeRecursively();
    }

    void escapes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("accented latin") << QString::fromUtf8("/home/zoë/café.csv")
                                        << QByteArray("\"/home/zo\\u00eb/caf\\u00e9.csv\"");
        // A character above U+FFFF is written as two escapes, its UTF-16 surrogate pair: U+1F4E1
        // becomes d83d and dce1.
        QTest::newRow("beyond the basic plane") << QString::fromUtf8("/tmp/\U0001F4E1.csv")
                                                << QByteArray("\"/tmp/\\ud83d\\udce1.csv\"");
        QTest::newRow("windows path doubles backslashes")
            << QString("C:\\Users\\me\\scan.csv") << QByteArray("\"C:\\\\Users\\\\me\\\\scan.csv\"");
        QTest::newRow("control characters and quote")
            << QString("a\"b\tc\nd\re\bf\fg\x01h/i")
            << QByteArray("\"a\\\"b\\tc\\nd\\re\\bf\\fg\\u0001h/i\"");
        // Built from a QChar because QString::fromUtf8 drops a leading byte-order mark.
        QTest::newRow("leading byte-order-mark character kept") << (QString(QChar(0xFEFF)) + "/x.csv")
                                                              << QByteArray("\"\\ufeff/x.csv\"");
        // JSON allows both characters unescaped, but the writer escapes everything outside
        // printable ASCII.
        QTest::newRow("delete and no-break space") << QString::fromUtf8("x\x7f\u00a0y")
                                                   << QByteArray("\"x\\u007f\\u00a0y\"");
    }

    void escapes()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, written);
        AppConfig c = default_config();
        c["recent_files"] = AppConfig::array({path.toStdString(), "/second.csv"});
        save_config(c);
        const QByteArray text = read_file(CONFIG_FILE());
        // The second entry pins down the list layout: one item per line, indented by four spaces
        // and separated by commas.
        QVERIFY2(text.contains("  \"recent_files\": [\n    " + written + ",\n    \"/second.csv\"\n  ],\n"),
                 text.constData());
        QCOMPARE(config_text_list(load_config(), "recent_files").value(0), path);
    }

    void api_key_goes_to_the_store_not_the_file()
    {
        auto store = std::make_shared<FakeStore>();
        set_credential_store(store);
        AppConfig c = default_config();
        c["tile_api_key"] = "s3cret-key";
        save_config(c);
        QVERIFY(!read_file(CONFIG_FILE()).contains("s3cret-key"));
        QCOMPARE(store->stored, std::optional<QString>("s3cret-key"));
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("s3cret-key"));

        c["tile_api_key"] = "";
        // Removal has to be asked for. A plain save with an empty key leaves the stored one alone,
        // as the next test relies on.
        save_config(c, EmptyApiKey::remove_entry);
        QCOMPARE(store->stored, std::nullopt);
    }

    // A missing or broken file, or a store that could not be read, leaves the key out of the
    // map; the save that follows (any successful CSV load does one) must not remove it.
    void stored_key_survives_what_the_file_lacks_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("store_unreadable");
        // A null array means that no file is written at all, whereas an empty one would create an
        // empty file.
        QTest::newRow("missing file") << QByteArray() << false;
        QTest::newRow("broken file") << QByteArray("{\"theme\": ") << false;
        QTest::newRow("too deep a file") << nested(100000) << false;
        QTest::newRow("store unreadable at load") << QByteArray("{\"theme\": \"light\"}") << true;
    }

    void stored_key_survives_what_the_file_lacks()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, store_unreadable);
        auto store = std::make_shared<FakeStore>();
        store->stored = "s3cret-key";
        store->fail_read = store_unreadable;
        set_credential_store(store);
        if (!file.isNull())
            write_file(CONFIG_FILE(), file);
        // Only the light theme row holds valid JSON, so the other written files must each raise
        // the load warning.
        if (!file.isNull() && !file.startsWith("{\"theme\": \"light\"}"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not load config: .+"));
        if (store_unreadable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not read the API key.*store locked"));
        AppConfig c = load_config();
        // With the store unreadable the map holds an empty key, which the save below must not take
        // as a request to remove the entry.
        QCOMPARE(config_text(c, "tile_api_key"), store_unreadable ? QString() : QString("s3cret-key"));

        c["recent_files"] = AppConfig::array({"/survey.csv"});
        save_config(c);
        QCOMPARE(store->stored, std::optional<QString>("s3cret-key"));
        store->fail_read = false;
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("s3cret-key"));
    }

    void key_left_in_an_old_file_is_honoured_when_store_is_empty()
    {
        // The empty store returns no key and no error, so the value in the file is used.
        set_credential_store(std::make_shared<FakeStore>());
        write_file(CONFIG_FILE(), "{\"tile_api_key\": \"old-file-key\"}");
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("old-file-key"));
    }

    void failing_store_warns_without_the_key()
    {
        auto store = std::make_shared<FakeStore>();
        store->fail = true;
        set_credential_store(store);
        AppConfig c = default_config();
        c["tile_api_key"] = "s3cret-key";
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Could not store the API key(?!.*s3cret).*store locked.*"));
        save_config(c);
        QVERIFY(!read_file(CONFIG_FILE()).contains("s3cret-key"));
        QCOMPARE(config_text(c, "tile_api_key"), QString("s3cret-key"));   // kept in memory
    }

    void unwritable_folder_only_warns()
    {
        // Root can write despite the permissions, so the expected warning would not appear.
        if (geteuid() == 0)
            QSKIP("root ignores folder permissions");
        // The config file was removed before the test, so saving has to create it, which needs
        // write permission on the folder.
        QFile::setPermissions(CONFIG_DIR(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not save config: .+"));
        save_config(default_config());
        // Write permission is given back so that the folder can be used and deleted after this
        // test.
        QFile::setPermissions(CONFIG_DIR(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner);
    }
};

// Runs without a GUI application, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
