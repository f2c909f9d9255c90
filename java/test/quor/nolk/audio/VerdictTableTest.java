package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The verdict against the table that every implementation of it is tested against. */
class VerdictTableTest {
    private static List<String[]> rows() throws IOException {
        List<String[]> rows = new ArrayList<>();
        for (String line : Files.readAllLines(Path.of(System.getProperty("nolk.verdict.table")))) {
            if (!line.isEmpty() && !line.startsWith("#")) {
                rows.add(line.split("\t"));
            }
        }
        return rows;
    }

    @Test
    void constantsAndCasesAgreeWithTheTable() throws IOException {
        int cases = 0;
        for (String[] row : rows()) {
            if (row[0].equals("identified_at")) {
                assertEquals(Double.parseDouble(row[1]), Matches.IDENTIFIED_AT);
            } else if (row[0].equals("minimum_votes")) {
                assertEquals(Long.parseLong(row[1]), Matches.MINIMUM_VOTES);
            } else {
                List<Matches.Match> list = new ArrayList<>();
                if (!row[0].equals("-")) {
                    long id = 0;
                    for (String v : row[0].split(",")) {
                        list.add(new Matches.Match(id++, 0, Long.parseLong(v), Long.parseLong(v)));
                    }
                }
                Matches m = new Matches(100, 100, list);
                assertEquals(Double.parseDouble(row[1]), m.confidence(), 1e-12, row[0]);
                assertEquals(row[2].equals("yes"), m.identified(), row[0]);
                ++cases;
            }
        }
        assertEquals(true, cases > 0, "the table has cases");
    }
}
