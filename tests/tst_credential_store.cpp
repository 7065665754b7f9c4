// Runs against a real Secret Service (a private, unlocked gnome-keyring in its own D-Bus session).
#include "skevlin/config.h"
#include "skevlin/credential_store.h"

#include <QFile>
#include <QtTest>

using namespace skevlin;

class TestCredentialStore : public QObject {
    Q_OBJECT
    std::shared_ptr<KeychainCredentialStore> store = std::make_shared<KeychainCredentialStore>();

private slots:
    void initTestCase()
    {
        set_credential_store(store);
        QString error;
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
        QVERIFY(file.readAll().contains("\"tile_api_key\": \"\","));

        QString error;
        QCOMPARE(store->read_api_key(&error), std::optional<QString>("k-\u00e9-123"));
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString("k-\u00e9-123"));
    }

    void empty_key_removes_the_entry()
    {
        AppConfig config = default_config();
        config["tile_api_key"] = "temporary";
        save_config(config);
        config["tile_api_key"] = "";
        save_config(config);
        QString error;
        QCOMPARE(store->read_api_key(&error), std::nullopt);
        QVERIFY(error.isEmpty());
        QCOMPARE(config_text(load_config(), "tile_api_key"), QString(""));
    }
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credential_store.moc"
