# Where knn_graph() stops measuring every pair and builds a graph instead.
# Brute force costs rows^2 * dimensions distances, which the blocked exact
# kernels run near the processor's peak; building and searching the graph
# costs about rows * log(rows) distances but far more time per distance
# (scattered memory, locks, rounds), so brute force wins up to many rows.
# Measured with k = 15 on clustered data of 1,000 to 120,000 rows, 5 to 300
# dimensions and 1, 4 and 8 threads (both ways use the same threads): the
# two took equal time at 75,000 to 150,000 rows up to 100 dimensions (more
# rows with fewer dimensions and more threads) and at about 60,000 rows at
# 300 dimensions. The rule keeps below those crossings, where the two differ
# little, and goes on falling slowly with the dimensions.
knn_crossover_rows <- function(dimensions) 80000 * min(1, (100 / dimensions)^0.25)

brute_force_is_faster <- function(rows, dimensions) {
  rows <= knn_crossover_rows(dimensions)
}
