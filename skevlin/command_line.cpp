/*
 * Turns the program's arguments into one CommandLine: a window to open, an export to run, a text
 * to show or a refusal with its message. runs_without_window() looks at the raw arguments first,
 * and without_qt_gui_options() can drop what a GUI application object would have taken out.
 * parse_command_line() then reads the options, fills the filter through the small parsers and
 * hands an export on to export_line(). The parsers report a bad value to their caller, and each
 * refusal is built by refused(), so nothing here prints or exits.
 */
#include "skevlin/command_line.h"

#include "skevlin/config.h"
#include "skevlin/sighting_time.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cmath>

namespace skevlin {

namespace {

// Looks the text up in the "CommandLine" context; translations of the messages here must be filed
// under that name.
QString tr(const char* text)
{
    return QCoreApplication::translate("CommandLine", text);
}

// Names after "-" or "--" that mean the run needs no window.
const QStringList WINDOWLESS_OPTIONS{"export", "type", "search", "bbox", "devices",
                                     "security", "rssi", "band", "since", "until", "estimate", "colour-by",
                                     "help", "help-all", "version", "h", "?", "v"};

// Qt's window-system options (QGuiApplication and QApplication take them out of the arguments
// themselves). Those in the first list take a value.
const QStringList QT_GUI_OPTIONS_WITH_VALUE{
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "display", "geometry", "style", "stylesheet", "session"};
// These take no value, so only the argument itself is dropped. An option with a value listed here
// would leave its value behind, to be read as a file name.
const QStringList QT_GUI_FLAGS{"reverse", "widgetcount", "nograb", "dograb", "sync"};

// "--name=value" and "-name" both give "name".
QString option_name(const QString& argument)
{
    // Plain file names and a lone "-" (standard input) give an empty name. So does "--", as
    // nothing is left after its two dashes.
    if (argument.size() < 2 || !argument.startsWith(QLatin1Char('-')))
        return {};
    const qsizetype dashes = argument.startsWith(QLatin1String("--")) ? 2 : 1;
    return argument.mid(dashes).section(QLatin1Char('='), 0, 0);
}

QString refuse_text(const QString& problem)
{
    return problem + QLatin1Char(' ') + tr("See \"skevlin --help\".");
}

// Starts from a fresh CommandLine, so a refusal carries none of the files or filters read before
// the problem was found.
CommandLine refused(const QString& problem)
{
    CommandLine line;
    line.action = CommandLine::Action::refuse;
    line.error = refuse_text(problem);
    return line;
}

// "wifi,BLE" -> {"WIFI", "BLE"}; an unknown name fills *bad.
QSet<QString> parse_types(const QStringList& values, QString* bad)
{
    QSet<QString> types;
    for (const QString& value : values) {
        for (const QString& part : value.split(QLatin1Char(','))) {
            // Empty parts are skipped: "wifi,,ble" reads as two types, and an empty text as none.
            if (part.trimmed().isEmpty())
                continue;
            const std::optional<QString> type = filter_type_named(part);
            // The first unknown name ends the reading. The set returned is then empty, just as it
            // is when no type was given, so the caller must look at *bad to tell the two apart.
            if (!type) {
                *bad = part.trimmed();
                return {};
            }
            types.insert(*type);
        }
    }
    return types;
}

std::optional<GeoBox> parse_box(const QString& text)
{
    const std::optional<std::array<double, 4>> v = four_numbers(text);
    if (!v)
        return std::nullopt;
    // The braces take south, north, west, east, hence the swapped middle indices:
    // "51.49,-0.14,51.52,-0.10" gives south 51.49, north 51.52, west -0.14 and east -0.10.
    const GeoBox box{(*v)[0], (*v)[2], (*v)[1], (*v)[3]};   // given as south, west, north, east
    // Equal edges pass, so a box may be a line or a point. One across the 180th meridian would
    // have its west above its east and is refused.
    if (box.south > box.north || box.west > box.east || box.south < -90 || box.north > 90)
        return std::nullopt;
    return box;
}

// The comma-separated names of all values, each read by `named`; the first unknown name fills
// *bad. Bits are set with `bit`.
template <class Set, class Named, class Bit>
Set parse_names(const QStringList& values, Named&& named, Bit&& bit, QString* bad)
{
    // Zero means that no name was given, but it is also the result for an unknown name; only *bad
    // tells them apart.
    Set set = 0;
    for (const QString& value : values) {
        for (const QString& part : value.split(QLatin1Char(','))) {
            if (part.trimmed().isEmpty())
                continue;
            const auto item = named(part);
            if (!item) {
                *bad = part.trimmed();
                return 0;
            }
            // A name given twice sets the same bit again, so duplicates change nothing.
            set |= bit(*item);
        }
    }
    return set;
}

// "MIN" or "MIN,MAX" in dBm; an empty MIN ("",-40) leaves the minimum open.
bool parse_rssi(const QString& text, FilterState* filter)
{
    const QStringList parts = text.split(QLatin1Char(','));
    // Also keeps the index below within the two entries of `ends`.
    if (parts.size() > 2)
        return false;
    std::optional<double> ends[2];
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // An empty part leaves its end unset: "-70" sets only the minimum, ",-40" only the
        // maximum, and "-90," only the minimum.
        if (parts[i].trimmed().isEmpty())
            continue;
        bool ok = false;
        const double v = parts[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return false;
        ends[i] = v;
    }
    // An empty text or a lone comma sets no limit at all and is refused rather than taken as no
    // filter.
    if (!ends[0] && !ends[1])
        return false;
    if (ends[0] && ends[1] && *ends[0] > *ends[1])
        return false;
    // The filter is touched only after all the checks, so a refused text leaves it as it was.
    filter->rssi_min = ends[0];
    filter->rssi_max = ends[1];
    return true;
}

// The options with their names and value placeholders, shared by the parser set-up and the later
// lookups. `filters` points at this object's own members, so a copy would still point into the
// first object: pass it by reference. The descriptions are empty, as the help text is written out
// in usage_text().
struct Options {
    QCommandLineOption export_to{QStringLiteral("export"), QString(), QStringLiteral("OUT")};
    QCommandLineOption type{QStringLiteral("type"), QString(), QStringLiteral("T,...")};
    QCommandLineOption search{QStringLiteral("search"), QString(), QStringLiteral("TEXT")};
    QCommandLineOption bbox{QStringLiteral("bbox"), QString(), QStringLiteral("S,W,N,E")};
    QCommandLineOption devices{QStringLiteral("devices")};
    QCommandLineOption security{QStringLiteral("security"), QString(), QStringLiteral("S,...")};
    QCommandLineOption rssi{QStringLiteral("rssi"), QString(), QStringLiteral("MIN[,MAX]")};
    QCommandLineOption band{QStringLiteral("band"), QString(), QStringLiteral("B,...")};
    QCommandLineOption since{QStringLiteral("since"), QString(), QStringLiteral("TIME")};
    QCommandLineOption until{QStringLiteral("until"), QString(), QStringLiteral("TIME")};
    QCommandLineOption estimate{QStringLiteral("estimate"), QString(), QStringLiteral("METHOD")};
    QCommandLineOption colour_by{QStringLiteral("colour-by"), QString(), QStringLiteral("COLOURING")};
    // The options that only go with --export.
    const std::array<const QCommandLineOption*, 11> filters{&type,  &search, &bbox,    &security, &rssi,     &band,
                                                            &since, &until,  &devices, &estimate, &colour_by};
    // All these names belong to one option, so isSet() is true whichever was typed.
    QCommandLineOption help{QStringList{"h", "?", "help", "help-all"}};
    QCommandLineOption version{QStringList{"v", "version"}};
};

// --security, --rssi, --band, --since and --until into the filter; an empty text, or the one
// message of refusal.
QString read_analysis_options(const QCommandLineParser& parser, const Options& o, FilterState* filter)
{
    QString bad;
    // Repeated options add up: "--security open --security wep" is the same as "--security
    // open,wep". `bad` can serve the bands as well, because a name left in it by this call returns
    // before they are read.
    filter->security = parse_names<SecurityClassSet>(parser.values(o.security), security_class_named,
                                                     security_bit, &bad);
    if (!bad.isEmpty()) {
        return tr("Unknown security class \"%1\" for --security: use %2 (any letter case).")
            .arg(bad, QStringLiteral("open, wep, wpa, wpa2, wpa3, owe, enterprise, unknown"));
    }
    filter->bands = parse_names<RadioBandSet>(parser.values(o.band), band_named, band_bit, &bad);
    if (!bad.isEmpty())
        return tr("Unknown band \"%1\" for --band: use 2.4, 5 or 6 (GHz).").arg(bad);
    if (parser.isSet(o.rssi) && !parse_rssi(parser.value(o.rssi), filter)) {
        return tr("Bad --rssi \"%1\": give MIN or MIN,MAX in dBm, such as -70 or -90,-40, the "
                  "minimum not above the maximum.")
            .arg(parser.value(o.rssi));
    }
    // Each option is paired with the filter field it fills, so both times share one reading and
    // one message, which names the option by its first name.
    for (const auto& [option, end] : {std::pair{&o.since, &filter->since}, std::pair{&o.until, &filter->until}}) {
        if (!parser.isSet(*option))
            continue;
        *end = parse_sighting_time(parser.value(*option));
        if (!*end) {
            return tr("Bad --%1 \"%2\": give a time such as \"2025-03-21 23:08:20\", or a date "
                      "such as 2025-03-21.")
                .arg(option->names().constFirst(), parser.value(*option));
        }
    }
    // Equal times pass, since both ends are inclusive. With only one of them set there is nothing
    // to compare.
    if (filter->since && filter->until && *filter->since > *filter->until)
        return tr("--since is after --until: no row could pass.");
    return {};
}

// The choices that only make sense for an export, checked once the mode is known.
CommandLine export_line(const QCommandLineParser& parser, const Options& o, CommandLine line)
{
    // line.devices stays empty without --devices, which means one row per sighting. With it the
    // method defaults to "strongest"; an --estimate on its own is refused, as it would have no
    // effect.
    if (parser.isSet(o.devices)) {
        line.devices = estimate_named(parser.isSet(o.estimate) ? parser.value(o.estimate)
                                                               : QStringLiteral("strongest"));
        if (!line.devices)
            return refused(tr("Unknown --estimate \"%1\": use strongest or weighted.").arg(parser.value(o.estimate)));
    } else if (parser.isSet(o.estimate)) {
        return refused(tr("--estimate goes with --devices."));
    }
    if (parser.isSet(o.colour_by)) {
        // "type" is already the default in CommandLine, so the second comparison only tells it
        // from an unknown name.
        const QString colouring = parser.value(o.colour_by).trimmed();
        if (colouring.compare(QLatin1String("security"), Qt::CaseInsensitive) == 0)
            line.colours = PlacemarkColours::security;
        else if (colouring.compare(QLatin1String("type"), Qt::CaseInsensitive) != 0)
            return refused(tr("Unknown --colour-by \"%1\": use type or security.").arg(parser.value(o.colour_by)));
    }
    if (line.files.isEmpty())
        return refused(tr("--export needs the survey FILE to read."));
    line.output = parser.value(o.export_to);
    // The parser accepts an empty value, as in "--export=", so it has to be caught here.
    if (line.output.isEmpty())
        return refused(tr("--export needs the name of the file to write."));
    line.action = CommandLine::Action::export_file;
    return line;
}

}  // namespace

// Works on the raw argv, as no application object exists yet to supply the arguments. It only
// decides the kind of run; bad values and combinations are left to parse_command_line().
bool runs_without_window(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // What follows "--" is file names, and what follows --webEngineArgs is the web engine's,
        // so an "--export" there is not ours.
        if (argument == QLatin1String("--") || argument == QLatin1String("--webEngineArgs"))
            break;
        // Only the name counts, so "--export=out.kml" matches "export". A new windowless option
        // must be added to WINDOWLESS_OPTIONS as well as to Options, or its run would be taken for
        // one with a window.
        if (WINDOWLESS_OPTIONS.contains(option_name(argument)))
            return true;
    }
    return false;
}

QStringList without_qt_gui_options(const QStringList& arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // The marker and all that follows are kept as they are: a file named "-style" after it
        // must survive.
        if (argument == QLatin1String("--")) {
            kept += arguments.mid(i);
            break;
        }
        // The first entry is the program itself and is kept whatever it looks like. An empty name
        // is in neither list, so file names are kept too.
        const QString name = i > 0 ? option_name(argument) : QString();
        if (QT_GUI_OPTIONS_WITH_VALUE.contains(name)) {
            // "-style=fusion" is dropped alone, "-style fusion" together with the next argument.
            // With the value missing at the end of the list, the step past the end just finishes
            // the loop.
            if (!argument.contains(QLatin1Char('=')))
                ++i;   // its value follows
        } else if (!QT_GUI_FLAGS.contains(name)) {
            kept += argument;
        }
    }
    return kept;
}

CommandLine parse_command_line(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Reads "-export" as the long name "export" and not as the letters e, x, p and so on, which
    // agrees with option_name().
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const Options o;
    parser.addOptions({o.export_to, o.type, o.search, o.bbox, o.devices, o.estimate, o.security,
                       o.rssi, o.band, o.since, o.until, o.help, o.version, o.colour_by});
    // Whatever follows --webEngineArgs belongs to the web engine.
    const qsizetype engine = arguments.indexOf(QStringLiteral("--webEngineArgs"));
    // parse() reports an error by its result, whereas process() would print a message and exit. An
    // unknown option is refused here, even beside --help.
    if (!parser.parse(engine < 0 ? arguments : arguments.first(engine)))
        return refused(parser.errorText());
    // Comes before the values are checked, so "--help --type nonsense" still shows the help. With
    // both options given, help wins.
    if (parser.isSet(o.help) || parser.isSet(o.version)) {
        CommandLine line;
        line.action = parser.isSet(o.help) ? CommandLine::Action::show_help : CommandLine::Action::show_version;
        return line;
    }
    // value() would return the last of several and silently drop the others. --type, --security
    // and --band are not in this list, because their values add up.
    for (const QCommandLineOption* once : {&o.export_to, &o.search, &o.bbox, &o.estimate, &o.rssi, &o.since, &o.until, &o.colour_by}) {
        if (parser.values(*once).size() > 1)
            return refused(tr("--%1 is given more than once.").arg(once->names().constFirst()));
    }

    CommandLine line;
    line.files = parser.positionalArguments();
    QString bad_type;
    line.filter.types = parse_types(parser.values(o.type), &bad_type);
    if (!bad_type.isEmpty()) {
        return refused(tr("Unknown device type \"%1\" for --type: use %2 (any letter case).")
                           .arg(bad_type, QStringLiteral("WIFI, LTE, BLE, BT")));
    }
    // A search of blanks only becomes empty, the same as no search.
    line.filter.search = parser.value(o.search).trimmed();
    if (parser.isSet(o.bbox)) {
        line.filter.box = parse_box(parser.value(o.bbox));
        if (!line.filter.box) {
            return refused(tr("Bad --bbox \"%1\": give SOUTH,WEST,NORTH,EAST in degrees, south "
                              "not above north and west not above east.")
                               .arg(parser.value(o.bbox)));
        }
    }
    // The filter options are read before it is known whether --export was given, so a bad value is
    // reported ahead of the complaint that the option needs --export.
    const QString analysis_error = read_analysis_options(parser, o, &line.filter);
    if (!analysis_error.isEmpty())
        return refused(analysis_error);
    if (parser.isSet(o.export_to))
        return export_line(parser, o, line);
    // Without --export these options would have no effect, so they are refused rather than
    // ignored.
    const bool filters = std::any_of(o.filters.begin(), o.filters.end(),
                                     [&](const QCommandLineOption* f) { return parser.isSet(*f); });
    if (filters)
        return refused(tr("--type, --search, --bbox, --security, --rssi, --band, --since, --until, "
                          "--devices, --estimate and --colour-by go with --export."));
    // Reached only for a run with a window; an export has returned above and keeps "-" among its
    // files.
    if (line.files.contains(QStringLiteral("-")))
        return refused(tr("Standard input (\"-\") can only be read with --export."));
    return line;
}

// The types, security classes, bands and methods listed here repeat those in the refusal messages
// above, so a change to one needs the other.
QString usage_text()
{
    return tr("Usage: skevlin [FILE...]\n"
              "       skevlin --export OUT [--type T,...] [--search TEXT]\n"
              "               [--bbox SOUTH,WEST,NORTH,EAST] [--security S,...]\n"
              "               [--rssi MIN[,MAX]] [--band B,...] [--since TIME]\n"
              "               [--until TIME] [--devices [--estimate strongest|weighted]]\n"
              "               [--colour-by type|security]\n"
              "               FILE...\n"
              "\n"
              "Shows wireless-survey CSV files (WiGLE exports, or any CSV with latitude and\n"
              "longitude columns) on a map. Each FILE given is opened at start.\n"
              "\n"
              "With --export, converts FILE without opening a window (several files are merged,\n"
              "a sighting found in more than one kept once): the rows that pass the filters\n"
              "are written to OUT with the files' own column names, in the format that\n"
              "OUT's extension names: .kml or .kmz (Google Earth), .geojson, .gpx, .gpkg\n"
              "(GeoPackage), otherwise CSV, compressed with gzip when OUT ends in \".gz\".\n"
              "FILE may be \"-\" for standard input, and may be compressed (.gz, .bz2, .xz,\n"
              ".zip).\n"
              "\n"
              "Options:\n"
              "  --export OUT        write the rows that pass the filters to OUT, then exit\n"
              "  --type T,...        keep these device types: WIFI, LTE, BLE, BT (any letter\n"
              "                      case); rows of other types stay, rows without a type go\n"
              "  --search TEXT       keep rows whose SSID, BSSID or vendor contains TEXT (any\n"
              "                      letter case)\n"
              "  --bbox S,W,N,E      keep rows inside this box in degrees, edges included\n"
              "  --security S,...    keep Wi-Fi networks of these classes: open, wep, wpa, wpa2,\n"
              "                      wpa3, owe, enterprise, unknown; other devices stay (add\n"
              "                      --type wifi for networks only)\n"
              "  --rssi MIN[,MAX]    keep rows whose signal lies in this range in dBm, ends\n"
              "                      included; rows without a signal go\n"
              "  --band B,...        keep Wi-Fi networks on these bands: 2.4, 5, 6 (GHz); by\n"
              "                      channel, 6 GHz networks read as 2.4 or 5; other devices\n"
              "                      stay\n"
              "  --since TIME        keep rows first seen at or after TIME (\"2025-03-21\",\n"
              "                      \"2025-03-21 23:08:20\"); rows without a readable time go\n"
              "  --until TIME        keep rows first seen at or before TIME (a date alone is\n"
              "                      its midnight)\n"
              "  --devices           one row per device (same MAC and type): its strongest\n"
              "                      sighting, kept when that passes the filters\n"
              "  --estimate METHOD   with --devices, place each device at its strongest\n"
              "                      sighting (strongest, the default) or at the centre of its\n"
              "                      sightings weighted by signal power (weighted)\n"
              "  --colour-by C       KML and KMZ placemarks in the colours of their device\n"
              "                      type (type, the default) or of their Wi-Fi security\n"
              "                      class (security), as the map colours them\n"
              "  -h, --help          show this help, then exit\n"
              "  -v, --version       show the version, then exit\n"
              "Qt's standard options (such as -platform NAME or -style NAME) work as usual.\n"
              "\n"
              "Exit status: 0 done, 1 the file could not be read or written, 2 bad arguments.\n"
              "\n"
              "Example:\n"
              "  skevlin --export cafes.csv.gz --type wifi --search cafe \\\n"
              "          --bbox 51.49,-0.14,51.52,-0.10 survey.csv\n"
              "  skevlin --export open.kml --type wifi --security open,wep \\\n"
              "          --since 2025-03-01 survey.csv\n");
}

// SKEVLIN_VERSION must be a string literal, as QStringLiteral is resolved at compile time.
QString version_text()
{
    return APP_NAME + QLatin1Char(' ') + QStringLiteral(SKEVLIN_VERSION);
}

}  // namespace skevlin
