// The loaded survey files as a table: name, rows, duplicates left out, and a check box each
// that shows or hides the file's rows.
#pragma once

#include "skevlin/survey_merge.h"

#include <QAbstractTableModel>

#include <vector>

namespace skevlin {

class SurveyFilesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name_column, rows_column, duplicates_column, column_count };

    explicit SurveyFilesModel(QObject* parent = nullptr);

    // Files past the end of `shown` are shown.
    void set_files(std::vector<SurveyFile> files, std::vector<bool> shown = {});
    void clear() { set_files({}); }
    const std::vector<bool>& shown() const { return _shown; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    // The user ticked or unticked a file.
    void shownChanged(int file, bool shown);

private:
    std::vector<SurveyFile> _files;
    std::vector<bool> _shown;
};

}  // namespace skevlin
