# Cached field reads through a GraphQL model; std::unordered_map is the peer.
target_link_libraries(${n} PRIVATE graphqlmodel_model tessel_graphql tessel)
