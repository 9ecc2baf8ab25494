# The distance kernels of the session: naming and switching them, and the
# proof that the choice changes no bit of what an index computes or saves.

# Restores the kernels in use when the calling test ends.
local_kernels <- function(env = parent.frame()) {
  previous <- distance_kernels()
  withr::defer(distance_kernels(previous), envir = env)
  previous
}

# The sets this session can switch to, serial first.
usable_kernels <- function() {
  local_kernels()
  Filter(function(set) {
    !inherits(tryCatch(distance_kernels(set), error = identity), "error")
  }, c("serial", "avx2", "avx512"))
}

# Builds an index in a fresh directory with one set of kernels, one vector
# at a time, and returns its file's bytes and its answers to the queries.
build_with <- function(set, vectors, queries) {
  local_kernels()
  distance_kernels(set)
  directory <- scratch_directory()
  index <- index_open(directory, ncol(vectors))
  for (i in seq_len(nrow(vectors))) index_add(index, i, vectors[i, ])
  list(
    bytes = readBin(file.path(directory, "index.quorvex"), "raw", n = 1e7),
    answers = index_search(index, queries, k = 10)
  )
}

test_that("the set in use is named and a switch returns the previous one invisibly", {
  initial <- local_kernels()
  expect_true(initial %in% c("serial", "avx2", "avx512"))
  expect_invisible(previous <- distance_kernels("serial"))
  expect_identical(previous, initial)
  expect_identical(distance_kernels(), "serial")
  expect_identical(distance_kernels(initial), "serial")
  expect_identical(distance_kernels(), initial)
})

test_that("bad sets are refused with a message naming the argument", {
  initial <- local_kernels()
  cases <- list(1, NA_character_, c("serial", "avx2"), "", "sse9", "AVX2")
  for (set in cases) {
    expect_error(distance_kernels(set), "`set`", fixed = TRUE)
    expect_identical(distance_kernels(), initial)
  }
  for (set in setdiff(c("avx2", "avx512"), usable_kernels())) {
    expect_error(distance_kernels(set), "Kernel set not supported by this processor!", fixed = TRUE)
    expect_identical(distance_kernels(), initial)
  }
})

test_that("the widest set the processor has is chosen by default", {
  skip_if_not(file.exists("/proc/cpuinfo"), "no processor flags to read")
  flags <- readLines("/proc/cpuinfo")
  skip_if_not(any(grepl("^flags.*\\bavx2\\b", flags)), "the processor has no AVX2")
  expect_true(distance_kernels() %in% c("avx2", "avx512"))
})

test_that("every set builds the same index file and gives the same answers", {
  set.seed(11)
  vectors <- matrix(rnorm(300 * 24), nrow = 300)
  queries <- matrix(rnorm(12 * 24), nrow = 12)
  serial <- build_with("serial", vectors, queries)
  wide <- setdiff(usable_kernels(), "serial")
  skip_if(length(wide) == 0, "the processor runs only the serial kernels")
  for (set in wide) {
    outcome <- build_with(set, vectors, queries)
    expect_identical(outcome$bytes, serial$bytes, label = paste(set, "file bytes"))
    expect_identical(outcome$answers, serial$answers, label = paste(set, "answers"))
  }
})

test_that("the installed library fuses no product into a sum", {
  objdump <- Sys.which("objdump")
  skip_if(!nzchar(objdump), "objdump is not installed")
  library_path <- getLoadedDLLs()[["davururorir"]][["path"]]
  code <- system2(objdump, c("-d", "-C", "--no-show-raw-insn", shQuote(library_path)), stdout = TRUE)
  expect_gt(length(code), 1000)
  # Each instruction belongs to the function whose label came last.
  labels <- grepl("^[0-9a-f]+ <.*>:$", code)
  owners <- c(NA, sub("^[0-9a-f]+ <(.*)>:$", "\\1", code[labels]))[cumsum(labels) + 1]
  fused_at <- grep("\\bv?f(n)?m(add|sub)[0-9]*[a-z]*\\b", code)
  # The one fused form the code asks for: in the blocked exact-search
  # kernels, squared L2's a - b as -(b x 1) + a, whose one rounding is the
  # subtraction's. A compiler contracting a sum would leave vfmadd, here or
  # anywhere else.
  asked <- grepl("\\bvfnmadd(132|213|231)p[sd]\\b", code[fused_at]) &
    grepl("::exact_kernels_gt<", owners[fused_at], fixed = TRUE)
  expect_identical(head(trimws(code[fused_at][!asked])), character(0))
})
