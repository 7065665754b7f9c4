// Helpers of the fault tests: read-only folders and full disks that hold for root too, answers
// to the window's modal dialogs, and generated survey files.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include <sys/mount.h>
#include <unistd.h>

namespace fault {

inline bool is_root()
{
    return geteuid() == 0;
}

inline void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A folder that refuses new files for this process until destroyed: permissions for an
// ordinary user; root ignores those, so for root a read-only bind mount of the folder.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path) : _path(QFile::encodeName(path))
    {
        if (!is_root()) {
            _chmod = QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            return;
        }
        if (::mount(_path.constData(), _path.constData(), nullptr, MS_BIND, nullptr) != 0)
            return;
        _mounted = true;
        _ro = ::mount(nullptr, _path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder()
    {
        if (_mounted)
            ::umount2(_path.constData(), MNT_DETACH);
        if (_chmod)
            QFile::setPermissions(QFile::decodeName(_path), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                QFileDevice::ExeOwner);
    }
    bool ok() const { return _chmod || _ro; }

private:
    QByteArray _path;
    bool _chmod = false, _mounted = false, _ro = false;
};

// A small tmpfs mounted on `path` (root only).
class SmallDisk {
public:
    SmallDisk(const QString& path, int kib) : _path(QFile::encodeName(path))
    {
        const QByteArray options = "size=" + QByteArray::number(kib) + "k";
        _mounted = is_root() && ::mount("tmpfs", _path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (_mounted)
            ::umount2(_path.constData(), MNT_DETACH);
    }
    bool ok() const { return _mounted; }

private:
    QByteArray _path;
    bool _mounted = false;
};

// What the window's modal dialogs showed, in order. A file dialog is given `file` (or
// cancelled when empty); a question (such as the file dialog's "replace it?") is answered
// Yes; any other box is closed.
struct Modals {
    QStringList titles, texts;
};

inline std::shared_ptr<Modals> answer_modals(const QString& file = {})
{
    auto seen = std::make_shared<Modals>();
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    // Runs as long as the test holds the returned record.
    std::weak_ptr<Modals> alive = seen;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, alive, file] {
        const std::shared_ptr<Modals> seen = alive.lock();
        if (!seen) {
            timer->deleteLater();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        seen->titles << modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen->texts << box->text();
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->done(QMessageBox::Ok);
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            seen->texts << QString();
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(file);
                // Queued: a question the dialog asks must find this timer free to answer it.
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            seen->texts << QString();
            dialog->reject();
        }
    });
    timer->start();
    return seen;
}

// A generated WiGLE export of `rows` rows; empty when the generator is not there.
inline QString generate_survey(const QString& path, int rows, const QStringList& extra = {})
{
    if (!QFile::exists(QStringLiteral(SKEVLIN_GEN_WIGLE)))
        return {};
    QProcess gen;
    gen.start(QStringLiteral("python3"),
              QStringList{QStringLiteral(SKEVLIN_GEN_WIGLE), QString::number(rows), path} + extra);
    if (!gen.waitForFinished(300000) || gen.exitCode() != 0)
        return {};
    return path;
}

}  // namespace fault
