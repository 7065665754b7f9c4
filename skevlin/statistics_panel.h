// The Statistics tab: what the rows on show hold, as bar charts and top-ten lists, with a
// "Copy as CSV" of the same figures.
#pragma once

#include "skevlin/survey_statistics.h"

#include <QWidget>

#include <optional>

class QChartView;
class QLabel;
class QPushButton;
class QTableWidget;

namespace skevlin {

class StatisticsPanel : public QWidget {
    Q_OBJECT
public:
    explicit StatisticsPanel(QWidget* parent = nullptr);

    void set_statistics(SurveyStatistics statistics);
    void clear();
    const std::optional<SurveyStatistics>& statistics() const { return _statistics; }

public:
    // Internals, open to tests.
    void _on_copy_csv();

    QLabel* _summary = nullptr;
    QChartView* _type_chart = nullptr;
    QChartView* _security_chart = nullptr;
    QChartView* _band_chart = nullptr;
    QChartView* _channel_chart = nullptr;
    QTableWidget* _vendors = nullptr;
    QTableWidget* _ssids = nullptr;
    QPushButton* _btn_copy = nullptr;

private:
    std::optional<SurveyStatistics> _statistics;
};

}  // namespace skevlin
