/*
 * Turns a flat list of measurement records into a CSV file and a Markdown report. The CSV side
 * writes one line per record, while the Markdown side pivots records into tables. For tables keyed
 * by library, metric and threads, rows_with picks the keys that have a given figure, find looks up
 * the record behind a column, and cell renders it or a dash when there is none. The comparison
 * with hnswlib uses the same lookups through speed_at_recall. Nothing is kept between calls, and
 * rows follow the order of the records.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <tuple>

namespace ostra::quorvex::bench {
namespace {

// Text without a comma, quote or line feed passes unchanged. Otherwise it is wrapped in quotes and
// inner quotes are doubled, so a"b,c becomes "a""b,c" and stays one column.
std::string csv_field(std::string const& text) {
    if (text.find_first_of(",\"\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string format(char const* pattern, double value) {
    // The pattern must consume exactly one double. snprintf stops at the buffer's size, so a
    // result longer than 63 characters is cut short.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

std::string whole(double value) { return format("%.0f", value); }

std::string mebibytes(double bytes) { return format("%.1f", bytes / (1024.0 * 1024.0)); }

using row_key_t = std::tuple<std::string, std::string, std::size_t>;

/// The (library, metric, threads) triples that have `figures`, in first-seen order.
std::vector<row_key_t> rows_with(std::vector<record_t> const& records, std::vector<std::string> const& figures) {
    std::vector<row_key_t> rows;
    for (record_t const& record : records) {
        if (std::find(figures.begin(), figures.end(), record.figure) == figures.end())
            continue;
        row_key_t key{record.library, record.metric, record.threads};
        // The linear search keeps first-seen order, which a sorted set would lose. A key with
        // records at several expansions, or with several of the figures, is still listed once.
        if (std::find(rows.begin(), rows.end(), key) == rows.end())
            rows.push_back(key);
    }
    return rows;
}

// Returns the first record that matches all five fields, or null. The default expansion of 0
// selects figures that do not depend on search breadth, so a search figure must be looked up with
// its expansion. Kernels are not compared. The pointer refers into `records` and holds only while
// that vector is unchanged.
record_t const* find(std::vector<record_t> const& records, row_key_t const& row, std::string const& figure,
                     std::size_t expansion = 0) {
    for (record_t const& record : records)
        if (record.library == std::get<0>(row) && record.metric == std::get<1>(row) &&
            record.threads == std::get<2>(row) && record.figure == figure && record.expansion == expansion)
            return &record;
    return nullptr;
}

// `render` is a plain function pointer, so a lambda passed here must not capture. It is not called
// for a null record, which lets callers hand over the result of find directly.
std::string cell(record_t const* record, std::string (*render)(double)) {
    return record ? render(record->value) : std::string("–");
}

std::string seconds(double value) { return format("%.4f", value); }
std::string ratio(double value) { return format("%.4f", value); }

/// Queries per second of `row` at `recall`, read off its curve over the
/// search expansions: linear between the two neighbouring expansions whose
/// recalls enclose it, the first expansion that reaches it when recall does
/// not rise monotonically. Negative when no expansion reaches it.
double speed_at_recall(std::vector<record_t> const& records, row_key_t const& row,
                       std::vector<std::size_t> const& expansions, double recall) {
    // A recall cannot be negative, so -1 marks that no usable expansion has been seen yet.
    double previous_recall = -1, previous_speed = 0;
    for (std::size_t expansion : expansions) {
        record_t const* reached = find(records, row, "recall_at_10", expansion);
        record_t const* speed = find(records, row, "queries_per_second", expansion);
        // An expansion that lacks either figure gives no point on the curve; interpolation then
        // spans the gap between its neighbours.
        if (!reached || !speed)
            continue;
        if (reached->value >= recall) {
            // Without an earlier point there is nothing to interpolate from. If the first
            // expansion already has recall 0.97, its speed is returned unchanged for a target of
            // 0.95.
            if (previous_recall < 0 || previous_recall >= reached->value)
                return speed->value;
            // The stored recall is below the target, or the loop would have returned earlier, so
            // the divisor is positive. For a target of 0.95 between 0.90 at 1000 queries/s and
            // 0.98 at 600, the share is 0.05 / 0.08 = 0.625 and the result is 1000 - 0.625 * 400 =
            // 750.
            double const share = (recall - previous_recall) / (reached->value - previous_recall);
            return previous_speed + share * (speed->value - previous_speed);
        }
        // The latest point is kept, not the best one. With recalls 0.93, 0.91 and 0.97, a target
        // of 0.95 is interpolated between 0.91 and 0.97.
        previous_recall = reached->value;
        previous_speed = speed->value;
    }
    return -1;
}

/// This library's single-thread speed over hnswlib's at equal recall, per
/// metric and row of this library.
void write_ratios(std::ostream& out, std::vector<record_t> const& records, std::vector<std::size_t> const& expansions) {
    double const recalls[] = {0.95, 0.99};
    std::vector<std::string> lines;
    for (row_key_t const& row : rows_with(records, {"queries_per_second"})) {
        if (std::get<0>(row) == "hnswlib" || std::get<2>(row) != 1)
            continue;
        row_key_t const baseline{"hnswlib", std::get<1>(row), 1};
        // A baseline counts as measured when hnswlib has a speed at the first or the last
        // expansion for this metric; otherwise the row is dropped instead of filled with dashes.
        // `expansions` must not be empty once a row gets this far.
        if (!find(records, baseline, "queries_per_second", expansions.front()) &&
            !find(records, baseline, "queries_per_second", expansions.back()))
            continue;
        std::string line = "| " + std::get<0>(row) + " | " + std::get<1>(row) + " |";
        for (double recall : recalls) {
            double const ours = speed_at_recall(records, row, expansions, recall);
            double const theirs = speed_at_recall(records, baseline, expansions, recall);
            // speed_at_recall returns -1 for a recall that is not reached, and a measured speed
            // may be 0. Requiring both to be positive keeps either from producing a meaningless
            // ratio or a division by zero.
            line += ours > 0 && theirs > 0 ? " " + format("%.2f", ours / theirs) + " |" : " – |";
        }
        lines.push_back(line + "\n");
    }
    // Lines are collected before anything is written, so the heading does not appear above an
    // empty table.
    if (lines.empty())
        return;
    out << "\n### Against hnswlib: single-thread queries per second at equal recall@10\n\n"
        << "Ratios of this library's speed to hnswlib's, each read off its curve over the search expansions "
           "(linear between the two expansions around the recall, the smallest expansion's speed when it already "
           "reaches it); – when a curve does not reach it.\n\n"
        << "| library | metric | at 0.95 | at 0.99 |\n"
        << "|---|---|--:|--:|\n";
    for (std::string const& line : lines)
        out << line;
}

} // namespace

void write_csv(std::string const& path, run_context_t const& context, std::vector<record_t> const& records) {
    // An existing file at this path is replaced, not appended to.
    std::ofstream file(path, std::ios::trunc);
    if (!file)
        throw std::runtime_error(path + ": cannot write");
    file << "date,dataset,base_count,query_count,dimensions,processor,hardware_threads,runs,library,metric,threads,"
            "figure,expansion,value,kernels\n";
    for (record_t const& record : records) {
        // The order here must match the header above. Records on one thread report serial_runs,
        // others report runs. Values keep six significant digits, so 1234567 is written as
        // 1.23457e+06.
        file << context.date << ',' << csv_field(context.dataset) << ',' << context.base_count << ','
             << context.query_count << ',' << context.dimensions << ',' << csv_field(context.processor) << ','
             << context.hardware_threads << ',' << (record.threads == 1 ? context.serial_runs : context.runs) << ','
             << record.library << ',' << record.metric << ',' << record.threads << ',' << record.figure << ','
             << record.expansion << ',' << format("%.6g", record.value) << ',' << csv_field(record.kernels) << '\n';
    }
}

void write_markdown(std::ostream& out, run_context_t const& context, std::vector<record_t> const& records,
                    std::vector<std::size_t> const& expansions) {
    out << "Data: " << context.dataset << ", " << context.base_count << " base vectors, " << context.query_count
        << " queries, " << context.dimensions << " dimensions. Machine: " << context.processor << ", "
        << context.hardware_threads << " hardware threads. " << context.date << ". Medians of " << context.runs
        << " runs (" << context.serial_runs << " for single-thread builds).\n\n";

    out << "### Libraries\n\n"
        << "| library | compile options | distance kernels |\n"
        << "|---|---|---|\n";
    for (run_context_t::library_t const& library : context.libraries)
        out << "| " << library.name << " | " << library.options << " | " << library.kernels << " |\n";

    // The pointers refer into `records`, which is const here and outlives them. Each pair_ns
    // record becomes one table row, so a batch figure without a matching pair_ns record is not
    // shown.
    std::vector<record_t const*> timings;
    for (record_t const& record : records)
        if (record.figure == "pair_ns")
            timings.push_back(&record);
    if (!timings.empty()) {
        out << "\n### Distance kernels: nanoseconds per distance on random rows\n\n"
            << "One query row against 8 or 32 other random rows per call; \"pair\" measures them one at a time.\n\n"
            << "| library | kernels | metric | pair | batch of 8 | batch of 32 |\n"
            << "|---|---|---|--:|--:|--:|\n";
        // Unlike find, this lookup compares the kernels field, because one library can have
        // timings for several kernel sets on the same metric. Without it, each of those rows would
        // show the first set's batch times.
        auto timing = [&](record_t const& like, char const* figure) -> std::string {
            for (record_t const& record : records)
                if (record.library == like.library && record.metric == like.metric && record.kernels == like.kernels &&
                    record.figure == figure)
                    return format("%.0f", record.value);
            return "–";
        };
        for (record_t const* record : timings)
            out << "| " << record->library << " | " << record->kernels << " | " << record->metric << " | "
                << format("%.0f", record->value) << " | " << timing(*record, "batch8_ns") << " | "
                << timing(*record, "batch32_ns") << " |\n";
    }
    std::vector<std::string> phases_lines;
    // A row qualifies with either phase, so the inner loop skips a phase that has no record of its
    // own.
    for (row_key_t const& row : rows_with(records, {"build_batches", "search_batches"}))
        for (char const* phase : {"build", "search"}) {
            // The prefix is itself the figure holding the call count. The other figures extend it,
            // as in build_batches_mean and build_batches_from_5.
            std::string const prefix = std::string(phase) + "_batches";
            record_t const* batches = find(records, row, prefix);
            if (!batches)
                continue;
            std::string line = "| " + std::get<1>(row) + " | " + phase + " | " + whole(batches->value) + " | " +
                               cell(find(records, row, prefix + "_mean"), [](double v) { return format("%.2f", v); }) +
                               " |";
            // Each bound is the lower end of a column's range, so "5" fills the 5–8 column. The
            // bounds must stay in step with the header below. Shares are stored as fractions, so
            // 0.25 is shown as 25.0%.
            for (char const* bound : {"1", "2", "5", "9", "17", "33"})
                line += " " + cell(find(records, row, prefix + "_from_" + bound),
                                   [](double v) { return format("%.1f%%", 100 * v); }) + " |";
            phases_lines.push_back(line + "\n");
        }
    if (!phases_lines.empty()) {
        out << "\n### Distance batches of this library: vectors per kernel call\n\n"
            << "Counted apart from the timed passes: a single-thread build of the first 20,000 base rows (all of them when fewer), and "
               "the queries at expansion 64 on the index searched below. Shares of the calls by batch size.\n\n"
            << "| metric | phase | calls | mean | 1 | 2–4 | 5–8 | 9–16 | 17–32 | 33+ |\n"
            << "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n";
        for (std::string const& line : phases_lines)
            out << line;
    }
    out << "\n";

    out << "### Build\n\n"
        << "| library | metric | processor | threads | build s | vectors/s | RSS growth MiB | reported MiB |\n"
        << "|---|---|---|--:|--:|--:|--:|--:|\n";
    // Rows are chosen by build_seconds alone; the other columns fall back to a dash when their
    // figure is absent.
    for (row_key_t const& row : rows_with(records, {"build_seconds"}))
        out << "| " << std::get<0>(row) << " | " << std::get<1>(row) << " | " << context.processor << " | "
            << std::get<2>(row) << " | " << cell(find(records, row, "build_seconds"), seconds) << " | "
            << cell(find(records, row, "vectors_per_second"), whole) << " | "
            << cell(find(records, row, "rss_growth_bytes"), mebibytes) << " | "
            << cell(find(records, row, "memory_usage_bytes"), mebibytes) << " |\n";

    out << "\n### Search: recall@10 / queries per second, by search expansion\n\n"
        << "| library | metric | processor | threads |";
    for (std::size_t expansion : expansions)
        out << " " << expansion << " |";
    out << "\n|---|---|---|--:|";
    // Markdown needs one alignment cell per header cell, so this loop must run as often as the one
    // that wrote the expansions.
    for (std::size_t i = 0; i != expansions.size(); ++i)
        out << "--:|";
    out << '\n';
    for (row_key_t const& row : rows_with(records, {"queries_per_second"})) {
        out << "| " << std::get<0>(row) << " | " << std::get<1>(row) << " | " << context.processor << " | "
            << std::get<2>(row) << " |";
        // Recall and speed are looked up separately, so one can be a dash while the other has a
        // value.
        for (std::size_t expansion : expansions)
            out << " " << cell(find(records, row, "recall_at_10", expansion), ratio) << " / "
                << cell(find(records, row, "queries_per_second", expansion), whole) << " |";
        out << '\n';
    }
    write_ratios(out, records, expansions);

    std::vector<row_key_t> const persisted = rows_with(records, {"save_seconds"});
    out << "\n### Persistence\n\n";
    // Returning here is possible because persistence is the last section. A section added after it
    // would be skipped whenever nothing was saved.
    if (persisted.empty()) {
        out << "Not measured: this build of the library has no save, load or view.\n";
        return;
    }
    out << "| library | metric | processor | threads | save s | load s | view s | file MiB | serialized MiB |\n"
        << "|---|---|---|--:|--:|--:|--:|--:|--:|\n";
    for (row_key_t const& row : persisted)
        out << "| " << std::get<0>(row) << " | " << std::get<1>(row) << " | " << context.processor << " | "
            << std::get<2>(row) << " | " << cell(find(records, row, "save_seconds"), seconds) << " | "
            << cell(find(records, row, "load_seconds"), seconds) << " | "
            << cell(find(records, row, "view_seconds"), seconds) << " | "
            << cell(find(records, row, "file_bytes"), mebibytes) << " | "
            << cell(find(records, row, "serialized_length"), mebibytes) << " |\n";
}

} // namespace ostra::quorvex::bench
