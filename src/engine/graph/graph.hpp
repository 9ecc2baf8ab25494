#pragma once

// The whole graph: the declaration of `index_gt` and the files that define
// its members, each of which includes the declaration alone. Code that uses
// a graph includes this file.

#include "engine/graph/index.hpp"

#include "engine/graph/batch_insertion.hpp"
#include "engine/graph/beam_search.hpp"
#include "engine/graph/graph_anchoring.hpp"
#include "engine/graph/graph_insertion.hpp"
#include "engine/graph/graph_radius_search.hpp"
#include "engine/graph/graph_search.hpp"
#include "engine/graph/graph_serialization.hpp"
#include "engine/graph/level_connection.hpp"
#include "engine/graph/neighbour_selection.hpp"
#include "engine/graph/reachability_repair.hpp"
