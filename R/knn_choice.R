# Where knn_graph() stops measuring every pair and builds a graph instead.
# Brute force costs rows^2 * dimensions distances, which the blocked exact
# kernels run near the processor's peak; building and searching the graph
# costs about rows * log(rows) distances but far more time per distance
# (scattered memory, locks, rounds), so brute force wins up to many rows.
# Measured with k = 15 on clustered data of 1,000 to 120,000 rows, 5 to 300
# dimensions and 1, 4 and 8 threads (both ways use the same threads, which
# moves the crossing little): the two take equal time at about 80,000 rows
# up to 100 dimensions, and at fewer rows beyond, about 27,000 at 300.
knn_crossover_rows <- function(dimensions) 80000 * min(1, 100 / dimensions)

brute_force_is_faster <- function(rows, dimensions) {
  rows <= knn_crossover_rows(dimensions)
}
