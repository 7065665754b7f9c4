/*
 * Lists the loaded survey files with their row and duplicate counts, and a check box in the name
 * column that says whether a file is shown. set_files replaces everything at once; after that only
 * setData changes anything, and only the shown flags. The model itself hides no rows: it announces
 * a changed flag through shownChanged and leaves the rest to whoever listens. `_files` and
 * `_shown` run in parallel, one entry per row.
 */
#include "skevlin/survey_files_model.h"

#include <QFileInfo>
#include <QLocale>

namespace skevlin {

SurveyFilesModel::SurveyFilesModel(QObject* parent) : QAbstractTableModel(parent) {}

void SurveyFilesModel::set_files(std::vector<SurveyFile> files, std::vector<bool> shown)
{
    beginResetModel();
    _files = std::move(files);
    _shown = std::move(shown);
    // Missing flags count as shown and surplus ones are dropped: three files with one flag, false,
    // give false, true, true. data and setData index `_shown` by row and rely on the equal length.
    _shown.resize(_files.size(), true);
    endResetModel();
}

int SurveyFilesModel::rowCount(const QModelIndex& parent) const
{
    // A table has no rows below a cell, so a valid parent has none.
    return parent.isValid() ? 0 : int(_files.size());
}

int SurveyFilesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : column_count;
}

QVariant SurveyFilesModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SurveyFile& file = _files[std::size_t(index.row())];
    switch (index.column()) {
    case name_column:
        if (role == Qt::DisplayRole)
            return QFileInfo(file.path).fileName();
        if (role == Qt::ToolTipRole)
            return file.path;
        if (role == Qt::CheckStateRole)
            return _shown[std::size_t(index.row())] ? Qt::Checked : Qt::Unchecked;
        break;
    case rows_column:
        // The C locale writes the number the same way whatever the user's language settings.
        if (role == Qt::DisplayRole)
            return QLocale::c().toString(qulonglong(file.rows));
        break;
    case duplicates_column:
        if (role == Qt::DisplayRole)
            return QLocale::c().toString(qulonglong(file.duplicates));
        break;
    default:
        break;
    }
    if (role == Qt::TextAlignmentRole && index.column() != name_column)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant SurveyFilesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles, such as fonts, keep the base class's answers.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case name_column:
        return tr("File");
    case rows_column:
        return tr("Rows");
    case duplicates_column:
        return tr("Duplicates");
    default:
        return {};
    }
}

Qt::ItemFlags SurveyFilesModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == name_column)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool SurveyFilesModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || index.column() != name_column ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    // Only a full check counts as shown; a partial one would hide the file.
    const bool shown = value.value<Qt::CheckState>() == Qt::Checked;
    const std::size_t row = std::size_t(index.row());
    // Setting the state a file already has succeeds without signals, so listeners do no work for
    // nothing.
    if (_shown[row] == shown)
        return true;
    _shown[row] = shown;
    // Views are told to redraw the box first, then listeners learn of the change; the flag is
    // already stored for both.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit shownChanged(index.row(), shown);
    return true;
}

}  // namespace skevlin
