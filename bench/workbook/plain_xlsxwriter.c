/* The reference writer: libxlsxwriter used directly, writing the cells of a dumped table. */
#include <xlsxwriter.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s table.dump output.xlsx\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in)
        return 1;
    size_t rows, columns;
    if (fscanf(in, "%zu %zu\n", &rows, &columns) != 2)
        return 1;
    size_t count = rows * columns;
    char **cells = malloc(count * sizeof *cells);
    char *line = NULL;
    size_t capacity = 0;
    for (size_t i = 0; i < count; ++i) {
        ssize_t length = getline(&line, &capacity, in);
        if (length <= 0)
            return 1;
        line[length - 1] = '\0';
        cells[i] = strdup(line);
    }
    fclose(in);

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    lxw_workbook_options options = {.constant_memory = LXW_TRUE};
    lxw_workbook *workbook = workbook_new_opt(argv[2], &options);
    lxw_worksheet *worksheet = workbook_add_worksheet(workbook, "CreateUser");
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            const char *cell = cells[r * columns + c];
            switch (cell[0]) {
            case 's':
                worksheet_write_string(worksheet, (lxw_row_t)r, (lxw_col_t)c, cell + 1, NULL);
                break;
            case 'n':
                worksheet_write_number(worksheet, (lxw_row_t)r, (lxw_col_t)c, strtod(cell + 1, NULL), NULL);
                break;
            case 'b':
                worksheet_write_boolean(worksheet, (lxw_row_t)r, (lxw_col_t)c, cell[1] == '1', NULL);
                break;
            default:
                break;
            }
        }
    }
    lxw_error error = workbook_close(workbook);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("rows %zu columns %zu write %.3f s\n", rows - 1, columns,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    return error == LXW_NO_ERROR ? 0 : 1;
}
