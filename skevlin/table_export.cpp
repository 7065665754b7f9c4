/*
 * Picks the writer by the file name, after reducing a selection to a plain table that the first
 * overload can write.
 */
#include "skevlin/table_export.h"

#include "skevlin/csv_writer.h"

namespace skevlin {

bool export_table(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                  QString* error, const ExportProgress& progress, PlacemarkColours colours)
{
    // No format for the name means CSV, so an unknown ending is not an error.
    if (const std::optional<VectorFormat> format = vector_format_for(path))
        return export_table_vector(table, column_map, path, *format, error, progress, colours);
    return export_table_csv(table, column_map, path, error);
}

bool export_table(const Selection& selection, const ColumnMap& column_map, const QString& path,
                  QString* error, const ExportProgress& progress, PlacemarkColours colours)
{
    if (!selection.table())
        return export_table(DeviceTable(), column_map, path, error, progress, colours);
    // `rows()` is dereferenced only past this check, when the selection is filtered.
    if (!selection.is_filtered())
        return export_table(*selection.table(), column_map, path, error, progress, colours);
    return export_table(selection.table()->subset(*selection.rows()), column_map, path, error, progress, colours);
}

}  // namespace skevlin
