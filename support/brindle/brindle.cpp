// brindle: the engine components' support library. Each concern lives in its own file here.
namespace brindle {}
