// Runs against a real Secret Service (a private, unlocked gnome-keyring in its own D-Bus session).
#include "skevlin/config.h"
#include "skevlin/credential_store.h"

#include <QFile>
#include <QtTest>

using namespace skevlin;

// The store object is shared between the tests and the configuration code, so a test can look at
// the stored key directly and compare it with what load_config returns.
class TestCredentialStore : public QObject {
    Q_OBJECT
    std::shared_ptr<KeychainCredentialStore> store = std::make_shared<KeychainCredentialStore>();

private slots:
    void initTestCase()
    {
        set_credential_store(store);
        QString error;
        // A trial read: any error here means the service cannot be used, and a skip in
        // initTestCase skips the other tests too.
        store->read_api_key(&error);
        if (!error.isEmpty())
            QSKIP(qPrintable("no usable Secret Service here: " + error));
    }

    void key_round_trips_through_the_store_only()
    {
        AppConfig config = default_config();
        config["tile_api_key"] = "k-\u00e9-123";
        save_config(config);
        QFile file(CONFIG_FILE());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Matches the exact text written, with an empty value: the key must not reach the file.
        QVERIFY(file.readAll().contains("\"tile_api_key\": \"\","));

        QString error;
        QCOMPARE(store->read_api_key(&error), std::optional<QString>("k-\u00e9-123"));
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("k-\u00e9-123"));
    }

    // An empty key in a plain save leaves the stored key alone. The entry goes away only with
    // EmptyApiKey::remove_entry, after which a read gives no value and no error.
    void empty_key_removes_the_entry_only_when_asked()
    {
        AppConfig config = default_config();
        config["tile_api_key"] = "temporary";
        save_config(config);
        config["tile_api_key"] = "";
        save_config(config);
        QString error;
        QCOMPARE(store->read_api_key(&error), std::optional<QString>("temporary"));
        save_config(config, EmptyApiKey::remove_entry);
        QCOMPARE(store->read_api_key(&error), std::nullopt);
        QVERIFY(error.isEmpty());
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString(""));
    }

    // What the window does: load at start, save after a CSV loads, start again.
    void stored_key_survives_a_missing_or_broken_file_data()
    {
        // A null array stands for a file that is not there, which is why the test asks isNull()
        // and not isEmpty().
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("{\"theme\": \"light\", ");
        // The brackets are balanced, so the nesting depth is the reason this file cannot be
        // loaded.
        QTest::newRow("nested too deep") << "{\"x\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    }

    void stored_key_survives_a_missing_or_broken_file()
    {
        QFETCH(QByteArray, file);
        AppConfig config = default_config();
        config["tile_api_key"] = "kept-key-42";
        save_config(config);
        QFile::remove(CONFIG_FILE());
        if (!file.isNull()) {
            QFile broken(CONFIG_FILE());
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write(file);
            broken.close();
            // Announces the warning before load_config runs; the test also fails if that warning
            // does not come.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not load config: "));
        }

        AppConfig at_start = load_config();
        QCOMPARE(config_text(at_start, "tile_api_key"), QString("kept-key-42"));
        at_start["recent_files"] = AppConfig::array({"/home/user/survey.csv"});
        // Saving what was loaded from a missing or broken file must not wipe the key in the store.
        save_config(at_start);

        QString error;
        QCOMPARE(store->read_api_key(&error), std::optional<QString>("kept-key-42"));
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("kept-key-42"));
    }
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credential_store.moc"
