/* The reference writer: libxlsxwriter used directly, writing the cells of a dumped table with the layout of a log
   workbook (bold frozen header, autofilter, widths fitted to the content, Failed and Not sent Status cells filled). */
#include <xlsxwriter.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The characters of the longest line. */
static size_t display_width(const char *text) {
    size_t widest = 0, line = 0;
    for (; *text; ++text) {
        if (*text == '\n') {
            widest = line > widest ? line : widest;
            line = 0;
        } else if (((unsigned char)*text & 0xC0) != 0x80) {
            ++line;
        }
    }
    /* The last line has no line break after it, so it is compared here. */
    return line > widest ? line : widest;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s table.dump output.xlsx\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in)
        return 1;
    size_t rows, columns;
    /* The row count includes the header, which is row 0 of the cells. */
    if (fscanf(in, "%zu %zu\n", &rows, &columns) != 2)
        return 1;
    size_t count = rows * columns;
    char **cells = malloc(count * sizeof *cells);
    char *line = NULL;
    size_t capacity = 0;
    /* Cells lie row by row, so the cell in row r and column c is at r * columns + c. */
    for (size_t i = 0; i < count; ++i) {
        ssize_t length = getline(&line, &capacity, in);
        if (length <= 0)
            return 1;
        /* Cuts off the line break. getline reuses its buffer for the next line, so each cell needs
           a copy of its own. */
        line[length - 1] = '\0';
        cells[i] = strdup(line);
    }
    fclose(in);

    struct timespec start, end;
    /* The dump is fully in memory by now, so the figures leave out reading it. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    clock_t cpu_start = clock();
    /* In this mode libxlsxwriter keeps only the current row in memory, so cells have to be written
       in row order, as the loops below do. */
    lxw_workbook_options options = {.constant_memory = LXW_TRUE};
    lxw_workbook *workbook = workbook_new_opt(argv[2], &options);
    lxw_worksheet *worksheet = workbook_add_worksheet(workbook, "CreateUser");
    lxw_format *bold = workbook_add_format(workbook);
    format_set_bold(bold);
    lxw_format *marked = workbook_add_format(workbook);
    format_set_bg_color(marked, 0xFFC7CE);
    format_set_pattern(marked, LXW_PATTERN_SOLID);
    format_set_font_color(marked, 0x9C0006);
    /* The value columns stands for "no Status column", since no column index reaches it. The
       leading "s" in the search below is the dump's mark for text. */
    size_t status = columns;
    for (size_t c = 0; c < columns; ++c) {
        if (strcmp(cells[c], "sStatus") == 0)
            status = c;
    }
    size_t *widths = calloc(columns, sizeof *widths);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            const char *cell = cells[r * columns + c];
            size_t width = 0;
            lxw_format *format = r == 0 ? bold : NULL;
            switch (cell[0]) {
            case 's':
                if (c == status && r > 0 && (strcmp(cell + 1, "Failed") == 0 || strcmp(cell + 1, "Not sent") == 0))
                    format = marked;
                worksheet_write_string(worksheet, (lxw_row_t)r, (lxw_col_t)c, cell + 1, format);
                width = display_width(cell + 1);
                break;
            case 'n':
                worksheet_write_number(worksheet, (lxw_row_t)r, (lxw_col_t)c, strtod(cell + 1, NULL), format);
                width = strlen(cell + 1);
                break;
            case 'b':
                worksheet_write_boolean(worksheet, (lxw_row_t)r, (lxw_col_t)c, cell[1] == '1', format);
                /* The lengths of TRUE and FALSE as a spreadsheet shows them. */
                width = cell[1] == '1' ? 4 : 5;
                break;
            default:
                break;
            }
            if (r == 0)
                width += 2; /* the filter button */
            widths[c] = width > widths[c] ? width : widths[c];
        }
    }
    worksheet_freeze_panes(worksheet, 1, 0);
    /* The range takes zero-based last indices, hence the minus 1 on both counts. */
    worksheet_autofilter(worksheet, 0, 0, (lxw_row_t)(rows - 1), (lxw_col_t)(columns - 1));
    for (size_t c = 0; c < columns; ++c) {
        /* One character of room is added, then the width is held between the library's default and
           60. A header "Id" over short cells gives 2 + 2 + 1 = 5 and is raised to the default; a
           longest line of 75 is cut to 60. */
        double width = (double)widths[c] + 1;
        width = width < LXW_DEF_COL_WIDTH ? LXW_DEF_COL_WIDTH : width > 60 ? 60 : width;
        worksheet_set_column(worksheet, (lxw_col_t)c, (lxw_col_t)c, width, NULL);
    }
    /* Closing is what assembles and saves the file, so both clocks are read after it. */
    lxw_error error = workbook_close(workbook);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("rows %zu columns %zu write %.3f s (CPU %.3f s)\n", rows - 1, columns,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9,
           (double)(clock() - cpu_start) / CLOCKS_PER_SEC);
    return error == LXW_NO_ERROR ? 0 : 1;
}
