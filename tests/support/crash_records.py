"""The record files of crash reports (configurations, extra-parameter and Sanitizer files), read
with nothing but slicing: records "key\\nlength\\nvalue\\n", the length in bytes, in file order.

Test scripts import it after putting this folder on sys.path.
"""


def read_records(path):
    """The (key, value) records of the file, in order; a malformed file raises."""
    with open(path, "rb") as f:
        data = f.read()
    records, at = [], 0
    while at < len(data):
        key_end = data.index(b"\n", at)
        length_end = data.index(b"\n", key_end + 1)
        length = int(data[key_end + 1:length_end])
        value = data[length_end + 1:length_end + 1 + length]
        assert data[length_end + 1 + length:length_end + 2 + length] == b"\n", "value not followed by a line feed"
        records.append((data[at:key_end].decode(), value.decode()))
        at = length_end + 2 + length
    return records
