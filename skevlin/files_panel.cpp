/*
 * Puts a table view over a SurveyFilesModel and lets it fill the tab; the panel itself keeps no
 * data about the files.
 */
#include "skevlin/files_panel.h"

#include "skevlin/survey_files_model.h"

#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

namespace skevlin {

FilesPanel::FilesPanel(QWidget* parent) : QWidget(parent)
{
    _model = new SurveyFilesModel(this);
    _table = new QTableView(this);
    _table->setModel(_model);
    // Turns off row highlighting only; check boxes don't depend on the selection.
    _table->setSelectionMode(QAbstractItemView::NoSelection);
    _table->verticalHeader()->hide();
    // Needs the model set first, since the header has no sections to configure before that. The
    // name column takes the width the other two leave.
    _table->horizontalHeader()->setSectionResizeMode(SurveyFilesModel::name_column, QHeaderView::Stretch);
    _table->horizontalHeader()->setSectionResizeMode(SurveyFilesModel::rows_column,
                                                    QHeaderView::ResizeToContents);
    _table->horizontalHeader()->setSectionResizeMode(SurveyFilesModel::duplicates_column,
                                                    QHeaderView::ResizeToContents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(_table);
}

}  // namespace skevlin
