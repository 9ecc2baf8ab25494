library(testthat)
library(davururorir)

test_check("davururorir")
