// The "Files" tab: the loaded survey files, each with a check box to show or hide its rows.
#pragma once

#include <QWidget>

class QTableView;

namespace skevlin {

class SurveyFilesModel;

class FilesPanel : public QWidget {
    Q_OBJECT
public:
    explicit FilesPanel(QWidget* parent = nullptr);

    // Internals, open to tests.
    SurveyFilesModel* _model = nullptr;
    QTableView* _table = nullptr;
};

}  // namespace skevlin
