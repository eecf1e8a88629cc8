#include "router/router.h"

namespace quarnel_router {

Router::Router() {
  auto& m = matrix_;
  // nouns
  m[0][1] = 0.8f;
  m[0][2] = 0.6f;
  m[0][10] = 0.4f;
  // verbs
  m[1][0] = 0.8f;
  m[1][2] = 0.3f;
  m[1][3] = 0.5f;
  // adjectives
  m[2][0] = 0.7f;
  m[2][1] = 0.4f;
  // adverbs
  m[3][1] = 0.7f;
  m[3][2] = 0.5f;
  // pronouns
  m[4][0] = 0.6f;
  m[4][1] = 0.5f;
  // time words
  m[10][0] = 0.5f;
  m[10][1] = 0.6f;
  // feature 14 relates to every other feature alike
  for (int g = 0; g < 16; ++g) {
    if (g != 14) m[14][g] = 0.3f;
  }
}

}  // namespace quarnel_router
